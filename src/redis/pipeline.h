// A connection shared by the commands a worker issues at once: they are queued, written together
// whenever the connection is free to write, and their replies are handed back in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "redis/connection.h"

namespace redis {

class Pipeline;

// One command's place in a pipeline. It lives in its caller's coroutine frame and the pipeline only
// points at it; a call destroyed before its reply (its caller has gone) leaves its place empty, and
// the reply that fills that place is read and dropped, so the replies stay in step.
class Call {
 public:
  // replies: the types the command can answer with; any other closes the connection as out of step.
  explicit Call(boost::asio::io_context& io, resp::ReplyTypes replies = resp::ReplyTypes::Any());
  virtual ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Until the reply is taken or the pipeline fails. Returns false when the wait ended without
  // either, which only a cancelled caller sees.
  boost::asio::awaitable<bool> Wait();
  // Set once done: an error reply (kServer), nil (kNil), a reply of the wrong shape (kMalformed),
  // or the pipeline's failure that ended the call.
  const Error& Outcome() const { return outcome_; }
  // An exception thrown while taking the reply, to be rethrown on the caller's side.
  std::exception_ptr Fault() const { return fault_; }

 protected:
  // Turns a reply that is neither an error nor nil into the caller's value; runs on the reader.
  // A non-empty failure means the reply had the wrong shape.
  virtual Error Take(resp::Reply& reply) = 0;

 private:
  friend class Pipeline;
  void finish(Error outcome);
  void deliver(resp::Reply& reply);

  boost::asio::steady_timer wake_;
  const resp::ReplyTypes replies_;
  Pipeline* owner_ = nullptr;
  Error outcome_;
  std::exception_ptr fault_;
  bool done_ = false;
};

class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes a connected, handshaken connection.
  Pipeline(boost::asio::io_context& io, std::unique_ptr<Connection> connection, std::chrono::milliseconds writeTimeout,
           std::chrono::milliseconds replyTimeout);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Starts the reader, the writer and the deadline watch.
  void Start();

  // Queues a command whose bytes encode appends; it goes out with the next write.
  template <class Encode>
  void Submit(Call& call, Encode&& encode) {
    encode(queued_);
    queue(Slot{&call, call.replies_});
  }

  // Queues a read whose one reply can serve any number of callers (HGETALL). When the very same
  // command is already queued and not yet written, the call shares it instead: the command goes
  // out once, after every sharer asked, and each sharer takes a copy of the reply.
  template <class Encode>
  void SubmitRead(Call& call, Encode&& encode) {
    const std::size_t begin = queued_.size();
    encode(queued_);
    queueRead(call, begin);
  }

  // Whether new commands may go here: not closed, and not retiring after a READONLY reply.
  bool Usable() const { return !closed_ && !retiring_; }
  bool Closed() const { return closed_; }
  // Commands queued or awaiting their replies.
  std::size_t Outstanding() const { return queuedCalls_.size() + inflight_.size(); }
  Clock::time_point LastUsed() const { return lastUsed_; }

  // Fails every command queued or in flight with failure and closes the connection.
  void Close(const Error& failure);

 private:
  friend class Call;
  struct Slot {
    Call* call;                // null once its caller has gone
    resp::ReplyTypes replies;  // kept here, as the caller may go before its reply comes
    Clock::time_point deadline{};
    std::vector<Call*> sharers{};  // further callers of the same read, each null once gone
  };
  // A shareable read in the queued bytes: its slot in queuedCalls_ and its bytes in queued_.
  struct QueuedRead {
    std::size_t slot, begin, size;
  };

  void queue(Slot slot);
  void queueRead(Call& call, std::size_t begin);
  void forget(Call* call);
  void watch();
  boost::asio::awaitable<void> readLoop(std::shared_ptr<Pipeline> self);   // self keeps it alive
  boost::asio::awaitable<void> writeLoop(std::shared_ptr<Pipeline> self);  // self keeps it alive
  boost::asio::awaitable<void> watchLoop(std::shared_ptr<Pipeline> self);  // self keeps it alive

  std::unique_ptr<Connection> connection_;
  const std::chrono::milliseconds writeTimeout_;
  const std::chrono::milliseconds replyTimeout_;

  std::string queued_;   // bytes of the commands not yet written
  std::string writing_;  // bytes of the write under way
  std::vector<Slot> queuedCalls_;
  std::vector<QueuedRead> queuedReads_;
  std::deque<Slot> inflight_;  // written (or being written), in reply order

  boost::asio::steady_timer writerWake_;
  boost::asio::steady_timer watchdog_;
  Clock::time_point writeDeadline_{};
  Clock::time_point watchingUntil_{};  // when the deadline watch wakes next
  Clock::time_point lastUsed_;
  bool writerIdle_ = false;
  bool writingNow_ = false;
  bool watching_ = false;
  bool retiring_ = false;
  bool closed_ = false;
};

}  // namespace redis
