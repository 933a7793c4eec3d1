// The rate limit of one kind of service-log line, without I/O or a clock of its own: the first few
// lines of a window are written at once, later ones in it are counted, and when the window ends one
// merged line names the last of them and how many it stands for.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// A service-log line, with its level.
struct LogLine {
  bool error = false;
  std::string text;
};

class LineThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // A window opens with the first line after a quiet one. A window that ends with lines merged is
  // followed at once by another in which every line is merged, so a flood gets one line a window.
  LineThrottle(std::size_t linesAtOnce, Clock::duration window);

  // A line at now: the lines to write now, in order. A merged line whose window has ended comes
  // first, then the line itself unless it is merged.
  std::vector<LogLine> Note(Clock::time_point now, LogLine line);
  // The merged line whose window has ended by now, if lines were merged in it.
  std::optional<LogLine> Expire(Clock::time_point now);
  // The merged line of the window under way, if lines were merged in it, saying how long they were
  // merged over so far; at shutdown. The window goes on with nothing merged.
  std::optional<LogLine> Flush(Clock::time_point now);
  // When Expire has a merged line to give; nothing while no line is merged.
  std::optional<Clock::time_point> Deadline() const;

 private:
  // The merged line for the lines merged over span, and nothing left merged.
  LogLine takeMerged(Clock::duration span);

  const std::size_t linesAtOnce_;
  const Clock::duration window_;
  bool open_ = false;
  Clock::time_point start_{};
  std::size_t written_ = 0;  // in the window under way
  std::size_t merged_ = 0;   // in the window under way
  LogLine last_;             // the last line merged
};
