// A connection shared by the commands a worker issues at once: queued, written together, replies in order.
#include "redis/pipeline.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace redis {

namespace asio = boost::asio;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A write buffer grown past this by a burst of commands is given back once it has been written.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

}  // namespace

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

void Pipeline::Start() {
  auto& executor = writerWake_.get_executor();
  asio::co_spawn(executor, readLoop(shared_from_this()), asio::detached);
  asio::co_spawn(executor, writeLoop(shared_from_this()), asio::detached);
  asio::co_spawn(executor, watchLoop(shared_from_this()), asio::detached);
}

void Pipeline::queued() {
  lastUsed_ = Clock::now();
  if (writerIdle_) {
    writerIdle_ = false;
    writerWake_.cancel();
  }
}

void Pipeline::Close(const Error& failure) {
  if (closed_) return;
  closed_ = true;
  connection_->Close();
  writerWake_.cancel();
  watchdog_.cancel();
  calls_.FailAll(failure);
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
    if (!calls_.HasQueued()) {
      writerIdle_ = true;
      writerWake_.expires_at(asio::steady_timer::time_point::max());
      co_await writerWake_.async_wait(kUseTuple);
      writerIdle_ = false;
      continue;
    }
    const auto start = Clock::now();
    // Until the write completes, a reply deadline is counted from the write deadline.
    const std::size_t batch = calls_.TakeBatch(writing_, start + writeTimeout_ + replyTimeout_);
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
    // The batch's replies are due within the reply deadline from now.
    const auto due = Clock::now() + replyTimeout_;
    const bool remaining = calls_.Written(batch, due);
    // The watch may sleep until the provisional deadline, later than the one just set.
    if (remaining && watching_ && due < watchingUntil_) watchdog_.cancel();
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
      const Error outOfStep = status == resp::Reader::Status::kMalformed ? calls_.Invalid(connection_->MalformedText())
                                                                         : calls_.Deliver(connection_->Reply());
      if (outOfStep) {
        Close(outOfStep);
        co_return;
      }
    }
    if (calls_.Retiring() && calls_.Outstanding() == 0) {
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
    if (calls_.FrontDeadline() <= now) {
      Close(connection_->ReadTimeout());
      break;
    }
    auto next = asio::steady_timer::time_point::max();
    if (writingNow_) next = writeDeadline_;
    next = std::min(next, calls_.FrontDeadline());
    watching_ = next != asio::steady_timer::time_point::max();
    watchingUntil_ = next;
    watchdog_.expires_at(next);
  }
}

}  // namespace redis
