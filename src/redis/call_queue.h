// The calls of one pipelined connection in reply order, without I/O: queued bytes out, replies in,
// each reply to its caller, and failing every call when the connection ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "redis/connection.h"
#include "redis/resp.h"

namespace redis {

class CallQueue;

// One command's place in a call queue. It lives in its caller's coroutine frame and the queue only
// points at it; a call destroyed before its reply (its caller has gone) leaves its place empty, and
// the reply that fills that place is read and dropped, so the replies stay in step.
class Call {
 public:
  // replies: the types the command can answer with; any other closes the connection as out of step.
  explicit Call(boost::asio::io_context& io, resp::ReplyTypes replies = resp::ReplyTypes::Any());
  virtual ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Until the reply is taken or the queue fails the call. Returns false when the wait ended
  // without either, which only a cancelled caller sees.
  boost::asio::awaitable<bool> Wait();
  // Whether the reply was taken or the call failed.
  bool Done() const { return done_; }
  // Set once done: an error reply (kServer), nil (kNil), a reply of the wrong shape (kMalformed),
  // or the failure of the connection that ended the call.
  const Error& Outcome() const { return outcome_; }
  // An exception thrown while taking the reply, to be rethrown on the caller's side.
  std::exception_ptr Fault() const { return fault_; }

 protected:
  // Turns a reply that is neither an error nor nil into the caller's value; runs on the reader.
  // A non-empty failure means the reply had the wrong shape.
  virtual Error Take(resp::Reply& reply) = 0;

 private:
  friend class CallQueue;
  void finish(Error outcome);
  void deliver(resp::Reply& reply);

  boost::asio::steady_timer wake_;
  const resp::ReplyTypes replies_;
  CallQueue* owner_ = nullptr;
  Error outcome_;
  std::exception_ptr fault_;
  bool done_ = false;
};

// Commands are queued as bytes with their calls; a batch of them is taken to be written and its
// calls wait in flight, in reply order, each with the deadline of its reply. Replies are matched to
// calls by their order alone.
class CallQueue {
 public:
  using Clock = std::chrono::steady_clock;

  CallQueue() = default;
  ~CallQueue();
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  // Queues a command whose bytes encode appends; it goes out with the next batch.
  template <class Encode>
  void Submit(Call& call, Encode&& encode) {
    encode(queued_);
    queue(Slot{&call, call.replies_});
  }

  // Queues a read whose one reply can serve any number of callers (HGETALL). When the very same
  // command is already queued and not yet taken, the call shares it instead: the command goes out
  // once, after every sharer asked, and each sharer takes a copy of the reply.
  template <class Encode>
  void SubmitRead(Call& call, Encode&& encode) {
    const std::size_t begin = queued_.size();
    encode(queued_);
    queueRead(call, begin);
  }

  bool HasQueued() const { return !queuedCalls_.empty(); }
  // Commands queued or awaiting their replies.
  std::size_t Outstanding() const { return queuedCalls_.size() + inflight_.size(); }

  // Swaps the queued bytes into out (whose old contents are dropped, its storage kept for the next
  // queue) and puts their calls in flight with the reply deadline provisional. Returns how many.
  std::size_t TakeBatch(std::string& out, Clock::time_point provisional);
  // The last batch taken, of batch calls, is written: its calls not yet answered have their
  // replies due by due. Returns whether any of them remain.
  bool Written(std::size_t batch, Clock::time_point due);
  // The deadline of the first reply awaited; max() when none is.
  Clock::time_point FrontDeadline() const {
    return inflight_.empty() ? Clock::time_point::max() : inflight_.front().deadline;
  }

  // Hands the next reply to the first call in flight and its sharers. A reply with no call in
  // flight, or of a type its command cannot give, hands nothing and returns the failure to close
  // the connection with: every later reply would go to the wrong caller.
  Error Deliver(resp::Reply& reply);
  // The next reply was invalid (text says how): the first call in flight fails with it, and the
  // others lose the connection; returns the failure to close it with.
  Error Invalid(const std::string& text);
  // After a READONLY reply (the server is a replica): no new command should come here, and the
  // connection goes once the commands already sent have their replies.
  bool Retiring() const { return retiring_; }

  // Fails every call queued or in flight with failure and drops the queued bytes.
  void FailAll(const Error& failure);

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

  std::string queued_;  // bytes of the commands not yet taken
  std::vector<Slot> queuedCalls_;
  std::vector<QueuedRead> queuedReads_;
  std::deque<Slot> inflight_;  // taken to be written, in reply order
  bool retiring_ = false;
};

}  // namespace redis
