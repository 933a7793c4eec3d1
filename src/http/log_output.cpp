// The log output: the bounded writer thread, the dropped-lines line, the routing of WriteLog.
#include "http/log_output.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>

namespace http {
namespace {

// The writers WriteLog finds by descriptor. Few outputs exist (standard output, perhaps standard
// error), so a short table scanned without a lock is enough.
std::array<std::atomic<LogWriter*>, 4> routes{};

// A buffer that grew during a stall is given back rather than kept for good.
constexpr std::size_t kKeptCapacity = 256u << 10;
// Woken by a line, the thread lets more gather before it writes: under load, one wake-up and one
// write then carry many lines instead of one each, which is what keeps the thread cheap next to
// the workers. A line reaches the output at most this much later.
constexpr auto kGatherTime = std::chrono::milliseconds(2);

// Writes all of text, waiting for the output as long as it takes: this thread is there to wait.
// A descriptor someone else made non-blocking (a shared terminal) is waited for with poll. On any
// other error the text is lost: nothing better can be done with a log line.
void writeOut(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return;
  }
}

}  // namespace

void AppendLogTime(std::string& out, std::chrono::system_clock::time_point t) {
  // Local time is slow to format and its text changes once a second: each thread keeps the last.
  thread_local std::time_t second = std::numeric_limits<std::time_t>::min();
  thread_local std::string text;
  const std::time_t now = std::chrono::system_clock::to_time_t(t);
  if (now != second) {
    text = fmt::format("{:%Y/%m/%d - %H:%M:%S}", fmt::localtime(now));
    second = now;
  }
  out += text;
}

std::string LogTime(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendLogTime(out, t);
  return out;
}

LogWriter::LogWriter(int fd, std::string what, std::size_t bound)
    : fd_(fd), what_(std::move(what)), bound_(bound), thread_([this] { run(); }) {
  for (auto& route : routes) {
    LogWriter* none = nullptr;
    if (route.compare_exchange_strong(none, this)) break;
  }
}

LogWriter::~LogWriter() {
  for (auto& route : routes) {
    LogWriter* self = this;
    route.compare_exchange_strong(self, nullptr);
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool LogWriter::Append(std::string_view text) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    const std::size_t waiting = queued_.size() + inFlight_;
    if (waiting > 0 && waiting + text.size() > bound_) {
      ++dropped_;
      return false;
    }
    if (dropped_ > 0) placeDropReport();
    queued_.append(text);
    wake = idle_;
    idle_ = false;
  }
  if (wake) wake_.notify_one();
  return true;
}

bool LogWriter::Flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return written_.wait_until(lock, deadline, [this] { return queued_.empty() && inFlight_ == 0 && dropped_ == 0; });
}

void LogWriter::placeDropReport() {
  // Outside the bound: it is one short line per gap.
  queued_ += fmt::format("[PROXYDEALER] {} | request log: {} lines dropped while {} was blocked\n",
                         LogTime(std::chrono::system_clock::now()), dropped_, what_);
  dropped_ = 0;
}

void LogWriter::run() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    idle_ = true;
    wake_.wait(lock, [this] { return !queued_.empty() || stopping_; });
    idle_ = false;
    if (queued_.empty()) return;
    if (!stopping_) {
      lock.unlock();
      std::this_thread::sleep_for(kGatherTime);
      lock.lock();
    }
    batch.swap(queued_);
    inFlight_ = batch.size();
    lock.unlock();
    writeOut(fd_, batch);
    batch.clear();
    if (batch.capacity() > kKeptCapacity) batch = std::string();
    lock.lock();
    inFlight_ = 0;
    // No text was taken since the last drop, or the line would have been placed before it: the
    // gap is at the end of what waits.
    if (dropped_ > 0) placeDropReport();
    written_.notify_all();
  }
}

void WriteLog(int fd, std::string_view text) {
  for (auto& route : routes) {
    LogWriter* writer = route.load(std::memory_order_acquire);
    if (writer != nullptr && writer->fd() == fd) {
      writer->Append(text);
      return;
    }
  }
  WriteAll(fd, text);
}

}  // namespace http
