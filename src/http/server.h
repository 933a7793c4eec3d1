// The HTTP/1.1 server: one listener whose connections are handed round robin to the workers,
// each connection served as one coroutine on its worker, the header limit, graceful shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/workers.h"
#include "http/engine.h"

namespace http {

struct ServerOptions {
  std::string host;  // "" means all interfaces
  std::string port;  // "" means a port chosen by the system
  // The request header block's limit; over it the answer is 431 and the connection is closed.
  std::size_t maxHeaderBytes = (1u << 20) + 4096;
  // How long a request may take to arrive, from its first byte to its last; past it the answer is
  // 408 and the connection is closed. Connections idle between requests have no deadline. Zero
  // turns the deadline off.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(60);
  // Whether requests and connections count in the HTTP metrics (the admin listener's do not, so
  // scrapes never show up in what they measure).
  bool recordMetrics = true;
};

class Server {
 public:
  Server(Workers& workers, Engine& engine, ServerOptions options);
  ~Server();

  // Resolves, binds and listens, then serves until Shutdown. Blocks the calling thread (the
  // server task). Returns "" when serving ended because of Shutdown, otherwise the error text
  // (address in use, unresolvable host, bad port, ...).
  std::string ListenAndServe();

  // The bound port once listening (for tests that ask for port 0); 0 before.
  unsigned short BoundPort() const;

  // The bytes of storage held for connections (buffers, request and reply stores): what the open
  // connections hold and the spares each worker keeps for its next requests, gathered from every
  // worker; nullopt when a worker did not answer in time.
  std::optional<std::size_t> ConnectionBytes(std::chrono::steady_clock::time_point deadline);

  // Graceful shutdown: closes the listener, then repeatedly closes idle connections until no
  // connection is busy. Returns true when done, false when the deadline passed first.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  // Shared with every connection coroutine, so a session that outlives the Server (the process
  // exits without joining them) never touches freed state.
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
