// The calls of one pipelined connection in reply order, without I/O.
#include "redis/call_queue.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "metrics/metrics.h"

namespace redis {

namespace asio = boost::asio;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Every caller waiting on a slot: its own and those sharing it.
template <class Slot, class Visit>
void eachCaller(Slot& slot, Visit visit) {
  visit(slot.call);
  for (Call*& sharer : slot.sharers) visit(sharer);
}

}  // namespace

Call::Call(asio::io_context& io, resp::ReplyTypes replies)
    : wake_(io, asio::steady_timer::time_point::max()), replies_(replies) {}

Call::~Call() {
  if (owner_) owner_->forget(this);
}

asio::awaitable<bool> Call::Wait() {
  if (!done_) co_await wake_.async_wait(kUseTuple);
  co_return done_;
}

void Call::finish(Error outcome) {
  owner_ = nullptr;
  outcome_ = std::move(outcome);
  done_ = true;
  wake_.cancel();
}

void Call::deliver(resp::Reply& reply) {
  if (reply.type == resp::ReplyType::kError) {
    finish(Error{Failure::kServer, std::move(reply.str)});
    return;
  }
  if (reply.type == resp::ReplyType::kNil) {
    finish(Error{Failure::kNil, std::string(kNilText)});
    return;
  }
  Error shape;
  try {
    shape = Take(reply);
  } catch (...) {
    // Thrown on the reader, which serves every caller: the fault belongs to this caller alone.
    fault_ = std::current_exception();
    shape = Error{Failure::kMalformed, "redis: reply conversion failed"};
  }
  finish(std::move(shape));
}

CallQueue::~CallQueue() {
  // Its connection has ended or never started: the callers still here no longer point at it.
  auto release = [](Call* call) {
    if (call) call->owner_ = nullptr;
  };
  for (Slot& slot : queuedCalls_) eachCaller(slot, release);
  for (Slot& slot : inflight_) eachCaller(slot, release);
}

void CallQueue::queue(Slot slot) {
  slot.call->owner_ = this;
  queuedCalls_.push_back(std::move(slot));
}

void CallQueue::queueRead(Call& call, std::size_t begin) {
  const std::string_view all(queued_);
  const std::string_view bytes = all.substr(begin);
  for (const QueuedRead& read : queuedReads_) {
    if (all.substr(read.begin, read.size) != bytes) continue;
    queued_.resize(begin);
    call.owner_ = this;
    queuedCalls_[read.slot].sharers.push_back(&call);
    metrics::RedisSharedRead();
    return;
  }
  queuedReads_.push_back(QueuedRead{queuedCalls_.size(), begin, bytes.size()});
  queue(Slot{&call, call.replies_});
}

void CallQueue::forget(Call* call) {
  // Its bytes may already be queued or written: the place stays, empty, so the replies stay in step.
  auto drop = [call](Call*& waiting) {
    if (waiting == call) waiting = nullptr;
  };
  for (Slot& slot : queuedCalls_) eachCaller(slot, drop);
  for (Slot& slot : inflight_) eachCaller(slot, drop);
}

std::size_t CallQueue::TakeBatch(std::string& out, Clock::time_point provisional) {
  out.swap(queued_);
  queued_.clear();
  queuedReads_.clear();
  const std::size_t batch = queuedCalls_.size();
  for (Slot& slot : queuedCalls_) {
    slot.deadline = provisional;
    inflight_.push_back(std::move(slot));
  }
  queuedCalls_.clear();
  return batch;
}

bool CallQueue::Written(std::size_t batch, Clock::time_point due) {
  // Those of the batch already answered have left the front, so the batch is what remains at the back.
  const std::size_t remaining = std::min(batch, inflight_.size());
  for (std::size_t i = inflight_.size() - remaining; i < inflight_.size(); ++i) inflight_[i].deadline = due;
  return remaining > 0;
}

Error CallQueue::Deliver(resp::Reply& reply) {
  // Replies are matched to commands by their order alone: one too many would hand every later
  // reply to the wrong caller. A reply its command cannot give tells of such a shift.
  if (inflight_.empty()) return OutOfStep();
  if (!inflight_.front().replies.Has(reply.type)) return OutOfStep(&reply);
  Slot slot = std::move(inflight_.front());
  inflight_.pop_front();
  // A replica refuses writes: no new command comes here, and the connection goes once the
  // commands already sent have their replies.
  if (reply.type == resp::ReplyType::kError && std::string_view(reply.str).starts_with("READONLY ")) {
    retiring_ = true;
  }
  // Each sharer takes a copy; the first caller takes the reply itself, last.
  for (Call* sharer : slot.sharers) {
    if (!sharer) continue;
    resp::Reply copy = reply;
    sharer->deliver(copy);
  }
  if (slot.call) slot.call->deliver(reply);
  return Error{};
}

Error CallQueue::Invalid(const std::string& text) {
  // The reply was the first command's; the others lose their connection with it, and go again by
  // the usual rules.
  if (!inflight_.empty()) {
    Slot slot = std::move(inflight_.front());
    inflight_.pop_front();
    const Error malformed{Failure::kMalformed, text};
    eachCaller(slot, [&malformed](Call* call) {
      if (call) call->finish(malformed);
    });
  }
  return Error{Failure::kNetwork, "redis: connection closed after an invalid reply"};
}

void CallQueue::FailAll(const Error& failure) {
  std::vector<Slot> queued;
  queued.swap(queuedCalls_);
  std::deque<Slot> inflight;
  inflight.swap(inflight_);
  auto fail = [&failure](Call* call) {
    if (call) call->finish(failure);
  };
  for (Slot& slot : inflight) eachCaller(slot, fail);
  for (Slot& slot : queued) eachCaller(slot, fail);
  queued_.clear();
  queuedReads_.clear();
}

}  // namespace redis
