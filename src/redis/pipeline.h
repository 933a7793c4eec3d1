// A connection shared by the commands a worker issues at once: they are queued, written together
// whenever the connection is free to write, and their replies are handed back in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "redis/call_queue.h"
#include "redis/connection.h"

namespace redis {

class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes a connected, handshaken connection.
  Pipeline(boost::asio::io_context& io, std::unique_ptr<Connection> connection, std::chrono::milliseconds writeTimeout,
           std::chrono::milliseconds replyTimeout);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Starts the reader, the writer and the deadline watch.
  void Start();

  // Queues a command whose bytes encode appends; it goes out with the next write.
  template <class Encode>
  void Submit(Call& call, Encode&& encode) {
    calls_.Submit(call, std::forward<Encode>(encode));
    queued();
  }

  // Queues a read whose one reply can serve any number of callers (HGETALL). When the very same
  // command is already queued and not yet written, the call shares it instead: the command goes
  // out once, after every sharer asked, and each sharer takes a copy of the reply.
  template <class Encode>
  void SubmitRead(Call& call, Encode&& encode) {
    calls_.SubmitRead(call, std::forward<Encode>(encode));
    queued();
  }

  // Whether new commands may go here: not closed, and not retiring after a READONLY reply.
  bool Usable() const { return !closed_ && !calls_.Retiring(); }
  bool Closed() const { return closed_; }
  // Commands queued or awaiting their replies.
  std::size_t Outstanding() const { return calls_.Outstanding(); }
  Clock::time_point LastUsed() const { return lastUsed_; }

  // Fails every command queued or in flight with failure and closes the connection.
  void Close(const Error& failure);

 private:
  // A command was queued: it goes out with the next write.
  void queued();
  void watch();
  boost::asio::awaitable<void> readLoop(std::shared_ptr<Pipeline> self);   // self keeps it alive
  boost::asio::awaitable<void> writeLoop(std::shared_ptr<Pipeline> self);  // self keeps it alive
  boost::asio::awaitable<void> watchLoop(std::shared_ptr<Pipeline> self);  // self keeps it alive

  std::unique_ptr<Connection> connection_;
  const std::chrono::milliseconds writeTimeout_;
  const std::chrono::milliseconds replyTimeout_;

  CallQueue calls_;
  std::string writing_;  // bytes of the write under way

  boost::asio::steady_timer writerWake_;
  boost::asio::steady_timer watchdog_;
  Clock::time_point writeDeadline_{};
  Clock::time_point watchingUntil_{};  // when the deadline watch wakes next
  Clock::time_point lastUsed_;
  bool writerIdle_ = false;
  bool writingNow_ = false;
  bool watching_ = false;
  bool closed_ = false;
};

}  // namespace redis
