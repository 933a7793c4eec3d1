// The HTTP server's options and how the service's settings give them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.h"
#include "http/connection.h"

class Settings;

namespace http {

struct ServerOptions {
  std::string host;  // "" means all interfaces
  std::string port;  // "" means a port chosen by the system
  // The request header block's limit; over it the answer is 431 and the connection is closed.
  std::size_t maxHeaderBytes = kDefaultMaxHeaderBytes;
  // How long a request may take to arrive, from its first byte to its last; past it the answer is
  // 408 and the connection is closed. Connections idle between requests have no deadline. Zero
  // turns the deadline off.
  std::chrono::milliseconds readTimeout = kDefaultReadTimeout;
  // Whether requests and connections count in the HTTP metrics (the admin listener's do not, so
  // scrapes never show up in what they measure).
  bool recordMetrics = true;
};

// server.host, server.port and server.read_timeout (whole seconds from 1 to a day; the default
// when missing). Fails with the text start-up prints, naming the setting.
Result<ServerOptions> ServerOptionsFrom(const Settings& settings);

}  // namespace http
