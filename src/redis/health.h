// What the whole process knows of Redis, shared by every worker's connections: whether it is
// reachable (one service-log line when it is lost and one when it is back), where the master was
// last seen, and the throttle that keeps those lines to a few a window, the rest merged.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/line_throttle.h"
#include "redis/connection.h"

namespace redis {

// Lines of a kind written at once per window: the master's whereabouts (where it is at start-up and
// two moves), and Redis lost or back (three outages, each its lost line and its back line).
inline constexpr std::size_t kMasterLinesAtOnce = 3;
inline constexpr std::size_t kConnectionLinesAtOnce = 6;
// Later lines of a kind in a window are merged into one, written when the window ends: a flood of
// moves or reconnections writes a line per window, not one per change.
inline constexpr std::chrono::seconds kLogWindow{10};

// A kind of service-log line written through its throttle, from any thread. A timer on one worker
// writes a merged line when its window ends, whether or not another line comes.
class ThrottledLog : public std::enable_shared_from_this<ThrottledLog> {
 public:
  ThrottledLog(boost::asio::io_context& io, std::size_t linesAtOnce);

  void Write(LogLine line);
  // Writes the merged line whose window has not ended yet, so that the log's last word is the
  // last change.
  void Flush();
  // Flushes and stops the timer; later lines are written as they come.
  void Close();

 private:
  using Clock = std::chrono::steady_clock;

  static void emit(const LogLine& line);
  // Runs on io_ while a merged line waits for its window's end. Its timer lives on this task's
  // frame, which goes with io_, not in the object, which other workers' shards keep and which may
  // outlive io_; it is touched only on io_'s thread.
  boost::asio::awaitable<void> expireWhenDue(std::shared_ptr<ThrottledLog> self);  // self keeps it alive

  boost::asio::io_context& io_;
  boost::asio::steady_timer* timer_ = nullptr;  // expireWhenDue's, while it runs
  std::mutex mutex_;                            // guards what follows; lines are written under it, so in order
  LineThrottle throttle_;
  bool waiting_ = false;  // expireWhenDue is running
  bool closed_ = false;
};

// Whether Redis is reachable, for the whole process: the lost and back lines are written once per
// outage, however many workers and commands see it.
class Health {
 public:
  explicit Health(std::shared_ptr<ThrottledLog> log) : log_(std::move(log)) {}

  // A worker still in the failing-connect state repeats an outage already reported (its probe
  // has not yet seen Redis back), so only fresh failures count. A change is written under the
  // lock, so that the lines come in the order of the changes.
  void Failed(const Error& error);
  void Answered();

 private:
  const std::shared_ptr<ThrottledLog> log_;
  std::atomic<bool> reachable_{true};
  std::mutex mutex_;
  std::chrono::steady_clock::time_point lostAt_{};
};

// Where the process last saw the master, so that a move is written to the service log once, not
// once per worker.
class MasterLog {
 public:
  explicit MasterLog(std::shared_ptr<ThrottledLog> log) : log_(std::move(log)) {}

  void Seen(const std::string& name, const std::string& address);

 private:
  const std::shared_ptr<ThrottledLog> log_;
  std::mutex mutex_;
  std::string last_;
};

}  // namespace redis
