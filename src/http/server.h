// The HTTP/1.1 server: one listener whose connections are handed round robin to the workers and
// dispatched to the engine's stages, the header limit, graceful shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/workers.h"
#include "http/connection.h"
#include "http/engine.h"
#include "http/listener.h"
#include "http/server_options.h"

namespace http {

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
  // Both are handles on state shared with the connection coroutines and the listener's thread,
  // so a session that outlives the Server (the process exits without joining them) never
  // touches freed state.
  Connections connections_;
  Listener listener_;
};

}  // namespace http
