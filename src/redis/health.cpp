// The process-wide state of Redis and the throttled service-log lines that report it.
#include "redis/health.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>

#include "base/service_log.h"
#include "redis/attempt.h"

namespace redis {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::string secondsText(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

ThrottledLog::ThrottledLog(asio::io_context& io, std::size_t linesAtOnce)
    : io_(io), throttle_(linesAtOnce, kLogWindow) {}

void ThrottledLog::Write(LogLine line) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    emit(line);
    return;
  }
  for (const LogLine& out : throttle_.Note(Clock::now(), std::move(line))) emit(out);
  if (!waiting_ && throttle_.Deadline()) {
    waiting_ = true;
    // Posted, never run here: on io_'s own thread co_spawn would enter the timer's task at once,
    // and it takes the lock held here.
    asio::post(io_,
               [self = shared_from_this()] { asio::co_spawn(self->io_, self->expireWhenDue(self), asio::detached); });
  }
}

void ThrottledLog::Flush() {
  std::lock_guard lock(mutex_);
  if (auto line = throttle_.Flush(Clock::now())) emit(*line);
}

void ThrottledLog::Close() {
  std::lock_guard lock(mutex_);
  if (auto line = throttle_.Flush(Clock::now())) emit(*line);
  closed_ = true;
  asio::post(io_, [self = shared_from_this()] {
    if (self->timer_) self->timer_->cancel();
  });
}

void ThrottledLog::emit(const LogLine& line) {
  if (line.error) {
    service_log::Error(line.text);
  } else {
    service_log::Info(line.text);
  }
}

asio::awaitable<void> ThrottledLog::expireWhenDue(std::shared_ptr<ThrottledLog>) {
  asio::steady_timer timer(io_);
  struct Forget {
    asio::steady_timer*& timer;
    ~Forget() { timer = nullptr; }
  } forget{timer_};
  timer_ = &timer;
  for (;;) {
    Clock::time_point due;
    {
      std::lock_guard lock(mutex_);
      const auto deadline = throttle_.Deadline();
      if (closed_ || !deadline) {
        waiting_ = false;
        co_return;
      }
      due = *deadline;
    }
    timer.expires_at(due);
    co_await timer.async_wait(kUseTuple);
    std::lock_guard lock(mutex_);
    if (auto line = throttle_.Expire(Clock::now())) emit(*line);
  }
}

void Health::Failed(const Error& error) {
  if (!IsOutage(error) || error.kind == Failure::kSuspended || !reachable_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  if (!reachable_.exchange(false)) return;
  lostAt_ = Clock::now();
  log_->Write(LogLine{true, "redis: connection lost: " + error.text});
}

void Health::Answered() {
  if (reachable_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  if (reachable_.exchange(true)) return;
  log_->Write(LogLine{false, "redis: connection back after " + secondsText(Clock::now() - lostAt_)});
}

void MasterLog::Seen(const std::string& name, const std::string& address) {
  std::lock_guard lock(mutex_);
  if (address == last_) return;
  log_->Write(LogLine{false, last_.empty() ? "redis: master \"" + name + "\" is at " + address
                                           : "redis: master \"" + name + "\" moved from " + last_ + " to " + address});
  last_ = address;
}

}  // namespace redis
