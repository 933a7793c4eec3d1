// The listening socket: resolving and binding, the accept loop that hands each new connection
// round robin to a worker, descriptor shedding, and taking the pending connections at a stop.
// Knows nothing of what the connections speak: each accepted socket goes to the handoff.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/workers.h"
#include "http/socket.h"

namespace http {

class Listener {
 public:
  // Takes one accepted connection, bound to the worker it was accepted for. Called on the
  // listener's thread, once a connection.
  using Handoff = std::function<void(Socket socket, std::size_t worker)>;

  // host "" means all interfaces; port "" means a port chosen by the system.
  Listener(Workers& workers, std::string host, std::string port, Handoff handoff);
  ~Listener();

  // Resolves, binds and listens, calls onListening, then accepts until Close. Blocks the calling
  // thread. Returns "" when accepting ended because of Close, otherwise the error text (address in
  // use, unresolvable host, bad port, ...).
  std::string ListenAndServe(const std::function<void()>& onListening);

  // The bound port once listening; 0 before.
  unsigned short BoundPort() const;

  // Takes the connections already waiting (they go to the handoff), then closes the listening
  // socket; waits for that until the deadline at most.
  void Close(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  // Shared with the work posted to the listener's thread.
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
