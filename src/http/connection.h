// The connections of one listener across the workers: each one a coroutine on its worker that
// reads requests into pooled exchanges, hands each whole request to the listener's dispatch and
// writes the reply; the read deadline, closing idle connections at a stop, their storage.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/workers.h"
#include "http/context.h"
#include "http/socket.h"

namespace http {

// The request header block's limit unless the options say otherwise.
inline constexpr std::size_t kDefaultMaxHeaderBytes = (1u << 20) + 4096;
// How long a request may take to arrive unless the options say otherwise.
inline constexpr std::chrono::milliseconds kDefaultReadTimeout = std::chrono::seconds(60);

struct ConnectionOptions {
  // Over it the answer is 431 and the connection is closed.
  std::size_t maxHeaderBytes = kDefaultMaxHeaderBytes;
  // From a request's first byte to its last; past it the answer is 408 and the connection is
  // closed. Connections idle between requests have no deadline. Zero turns the deadline off.
  std::chrono::milliseconds readTimeout = kDefaultReadTimeout;
  // Whether requests and connections count in the HTTP metrics.
  bool recordMetrics = true;
};

// What a connection hands each whole request to, once its request fields are in the context; on
// return the reply (status, headers, body) is in it. Set once per listener: one indirect call a
// request.
using Dispatch = std::function<boost::asio::awaitable<void>(Context&)>;

// A handle: copies share the same connections (the listener's handoff holds one).
class Connections {
 public:
  Connections(Workers& workers, ConnectionOptions options, Dispatch dispatch);
  ~Connections();

  // Serves an accepted socket as one coroutine on its worker, until the connection closes.
  void Start(Socket socket, std::size_t worker);
  // Starts each worker's watch over requests that take too long to arrive (none when the read
  // deadline is off). Once, when the listener is up.
  void StartReadSweeps();

  // The stop has begun: a request still arriving gets a short grace, every reply closes its
  // connection, and the read sweeps end (the stop's own passes sweep instead).
  void BeginStop();
  // Ends the idle waits of the connections and counts those still busy (a connection that has
  // just been opened or already holds a request counts as busy); nullopt when a worker did not
  // answer by the deadline.
  std::optional<std::size_t> CloseIdle(std::chrono::steady_clock::time_point deadline);
  // The bytes of storage held for connections: what the open ones hold and the spares each worker
  // keeps for its next requests; nullopt when a worker did not answer by the deadline.
  std::optional<std::size_t> Bytes(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  // Shared with every connection coroutine, so a session that outlives its owner (the process
  // exits without joining them) never touches freed state.
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
