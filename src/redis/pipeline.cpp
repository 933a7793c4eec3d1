// A connection shared by the commands a worker issues at once: queued, written together, replies in order.
#include "redis/pipeline.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/metrics.h"

namespace redis {

namespace asio = boost::asio;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A write buffer grown past this by a burst of commands is given back once it has been written.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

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

Pipeline::Pipeline(asio::io_context& io, std::unique_ptr<Connection> connection, std::chrono::milliseconds writeTimeout,
                   std::chrono::milliseconds replyTimeout)
    : connection_(std::move(connection)),
      writeTimeout_(writeTimeout),
      replyTimeout_(replyTimeout),
      writerWake_(io, asio::steady_timer::time_point::max()),
      watchdog_(io, asio::steady_timer::time_point::max()),
      lastUsed_(Clock::now()) {
  connection_->PackArrays();
}

namespace {

// Every caller waiting on a slot: its own and those sharing it.
template <class Slot, class Visit>
void eachCaller(Slot& slot, Visit visit) {
  visit(slot.call);
  for (Call*& sharer : slot.sharers) visit(sharer);
}

}  // namespace

Pipeline::~Pipeline() {
  // The loops hold the pipeline while they run, so only a closed or never started one ends here.
  auto release = [](Call* call) {
    if (call) call->owner_ = nullptr;
  };
  for (Slot& slot : queuedCalls_) eachCaller(slot, release);
  for (Slot& slot : inflight_) eachCaller(slot, release);
}

void Pipeline::Start() {
  auto& executor = writerWake_.get_executor();
  asio::co_spawn(executor, readLoop(shared_from_this()), asio::detached);
  asio::co_spawn(executor, writeLoop(shared_from_this()), asio::detached);
  asio::co_spawn(executor, watchLoop(shared_from_this()), asio::detached);
}

void Pipeline::queue(Slot slot) {
  slot.call->owner_ = this;
  queuedCalls_.push_back(std::move(slot));
  lastUsed_ = Clock::now();
  if (writerIdle_) {
    writerIdle_ = false;
    writerWake_.cancel();
  }
}

void Pipeline::queueRead(Call& call, std::size_t begin) {
  const std::string_view all(queued_);
  const std::string_view bytes = all.substr(begin);
  for (const QueuedRead& read : queuedReads_) {
    if (all.substr(read.begin, read.size) != bytes) continue;
    queued_.resize(begin);
    call.owner_ = this;
    queuedCalls_[read.slot].sharers.push_back(&call);
    lastUsed_ = Clock::now();
    metrics::RedisSharedRead();
    return;
  }
  queuedReads_.push_back(QueuedRead{queuedCalls_.size(), begin, bytes.size()});
  queue(Slot{&call, call.replies_});
}

void Pipeline::forget(Call* call) {
  // Its bytes may already be queued or written: the place stays, empty, so the replies stay in step.
  auto drop = [call](Call*& waiting) {
    if (waiting == call) waiting = nullptr;
  };
  for (Slot& slot : queuedCalls_) eachCaller(slot, drop);
  for (Slot& slot : inflight_) eachCaller(slot, drop);
}

void Pipeline::Close(const Error& failure) {
  if (closed_) return;
  closed_ = true;
  connection_->Close();
  writerWake_.cancel();
  watchdog_.cancel();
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

// Wakes the deadline watch when it sleeps with nothing to watch; while it watches, the deadlines
// only ever move later, so its next wake-up is early enough.
void Pipeline::watch() {
  if (watching_) return;
  watching_ = true;
  watchingUntil_ = Clock::time_point::min();
  watchdog_.cancel();
}

asio::awaitable<void> Pipeline::writeLoop([[maybe_unused]] std::shared_ptr<Pipeline> self) {
  while (!closed_) {
    if (queuedCalls_.empty()) {
      writerIdle_ = true;
      writerWake_.expires_at(asio::steady_timer::time_point::max());
      co_await writerWake_.async_wait(kUseTuple);
      writerIdle_ = false;
      continue;
    }
    writing_.swap(queued_);
    queued_.clear();
    queuedReads_.clear();
    const auto start = Clock::now();
    // Until the write completes, a reply deadline is counted from the write deadline.
    const auto provisional = start + writeTimeout_ + replyTimeout_;
    const std::size_t batch = queuedCalls_.size();
    for (Slot& slot : queuedCalls_) {
      slot.deadline = provisional;
      inflight_.push_back(std::move(slot));
    }
    queuedCalls_.clear();
    writeDeadline_ = start + writeTimeout_;
    writingNow_ = true;
    watch();
    Error failure = co_await connection_->WriteAll(writing_);
    writingNow_ = false;
    if (closed_) break;
    if (failure) {
      Close(failure);
      break;
    }
    // The batch's replies are due within the reply deadline from now; those already answered
    // have left the front, so the batch is what remains at the back.
    const auto due = Clock::now() + replyTimeout_;
    const std::size_t remaining = std::min(batch, inflight_.size());
    for (std::size_t i = inflight_.size() - remaining; i < inflight_.size(); ++i) inflight_[i].deadline = due;
    // The watch may sleep until the provisional deadline, later than the one just set.
    if (remaining > 0 && watching_ && due < watchingUntil_) watchdog_.cancel();
    if (writing_.capacity() > kKeptBufferBytes) {
      std::string().swap(writing_);
    } else {
      writing_.clear();
    }
  }
}

asio::awaitable<void> Pipeline::readLoop([[maybe_unused]] std::shared_ptr<Pipeline> self) {
  while (!closed_) {
    Error failure = co_await connection_->ReadSome();
    if (closed_) break;
    if (failure) {
      Close(failure);
      break;
    }
    for (;;) {
      const auto status = connection_->Next();
      if (status == resp::Reader::Status::kIncomplete) break;
      if (status == resp::Reader::Status::kMalformed) {
        // The reply was the first command's; the others lose their connection with it, and go
        // again by the usual rules.
        if (!inflight_.empty()) {
          Slot slot = std::move(inflight_.front());
          inflight_.pop_front();
          const Error malformed{Failure::kMalformed, connection_->MalformedText()};
          eachCaller(slot, [&malformed](Call* call) {
            if (call) call->finish(malformed);
          });
        }
        Close(Error{Failure::kNetwork, "redis: connection closed after an invalid reply"});
        co_return;
      }
      resp::Reply& reply = connection_->Reply();
      // Replies are matched to commands by their order alone: one too many would hand every later
      // reply to the wrong caller. A reply its command cannot give tells of such a shift.
      if (inflight_.empty()) {
        Close(OutOfStep());
        co_return;
      }
      if (!inflight_.front().replies.Has(reply.type)) {
        Close(OutOfStep(&reply));
        co_return;
      }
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
    }
    if (retiring_ && inflight_.empty() && queuedCalls_.empty()) {
      Close(Error{Failure::kNetwork, "redis: connection closed after a READONLY reply"});
      break;
    }
  }
}

asio::awaitable<void> Pipeline::watchLoop([[maybe_unused]] std::shared_ptr<Pipeline> self) {
  while (!closed_) {
    co_await watchdog_.async_wait(kUseTuple);
    if (closed_) break;
    const auto now = Clock::now();
    if (writingNow_ && writeDeadline_ <= now) {
      Close(connection_->WriteTimeout());
      break;
    }
    if (!inflight_.empty() && inflight_.front().deadline <= now) {
      Close(connection_->ReadTimeout());
      break;
    }
    auto next = asio::steady_timer::time_point::max();
    if (writingNow_) next = writeDeadline_;
    if (!inflight_.empty()) next = std::min(next, inflight_.front().deadline);
    watching_ = next != asio::steady_timer::time_point::max();
    watchingUntil_ = next;
    watchdog_.expires_at(next);
  }
}

}  // namespace redis
