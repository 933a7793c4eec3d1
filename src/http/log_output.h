// What the request log, the fault guard and the debug-mode lines share: the way their text reaches a
// file descriptor (through a bounded writer that never blocks the caller, where one is attached)
// and the request log's time text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/write_all.h"

namespace http {

// "2006/01/02 - 15:04:05" in local time.
std::string LogTime(std::chrono::system_clock::time_point t);
void AppendLogTime(std::string& out, std::chrono::system_clock::time_point t);

// Writes log text to one descriptor from a thread of its own, so that a reader that stalls (a
// full pipe) stalls only that thread. Callers append to one bounded buffer under a short lock:
// one buffer keeps the lines in the order they were finished, across all workers. What does not
// fit is dropped and counted, and the count is written as one line where the gap is, once the
// output takes text again. While it is constructed, WriteLog for its descriptor goes through it;
// at most one writer per descriptor.
class LogWriter {
 public:
  // 4 MiB is some 35,000 request lines: seconds of full load without losing one while a reader
  // is slow, and little memory next to what the connections hold.
  static constexpr std::size_t kDefaultBound = 4u << 20;

  // what names the output in the dropped-lines line, e.g. "standard output".
  LogWriter(int fd, std::string what, std::size_t bound = kDefaultBound);
  // Writes what is left, waiting for the output as long as it takes; use Flush with a deadline
  // first when the output may stay blocked.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  int fd() const { return fd_; }

  // Queues text (whole lines), never waiting for the output. False when it was dropped because
  // the text waiting and being written would pass the bound; a text is taken whatever its size
  // when nothing waits.
  bool Append(std::string_view text);

  // Waits until everything appended so far, and the count of what was dropped, has been
  // written, or until the deadline; true when all was written.
  bool Flush(std::chrono::steady_clock::time_point deadline);

 private:
  void run();
  void placeDropReport();  // holds mu_

  const int fd_;
  const std::string what_;
  const std::size_t bound_;
  std::mutex mu_;
  std::condition_variable wake_;     // the thread: text is waiting, or stop
  std::condition_variable written_;  // Flush: a batch has been written
  std::string queued_;               // appended, not yet taken by the thread
  std::size_t inFlight_ = 0;         // taken by the thread, not yet written
  std::uint64_t dropped_ = 0;        // dropped since the last dropped-lines line was placed
  bool idle_ = false;                // the thread waits for text
  bool stopping_ = false;
  std::thread thread_;
};

// Writes text to fd: through the LogWriter of fd when there is one, else at once (WriteAll).
void WriteLog(int fd, std::string_view text);

}  // namespace http
