// The rate limit of one kind of service-log line: a few at once per window, the rest merged.
#include "base/line_throttle.h"

#include <utility>

namespace {

// Whole seconds, rounded up: a merged line speaks of at least a second.
long long wholeSeconds(LineThrottle::Clock::duration span) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(span).count();
  return seconds < 1 ? 1 : seconds;
}

}  // namespace

LineThrottle::LineThrottle(std::size_t linesAtOnce, Clock::duration window)
    : linesAtOnce_(linesAtOnce), window_(window) {}

std::vector<LogLine> LineThrottle::Note(Clock::time_point now, LogLine line) {
  std::vector<LogLine> out;
  if (auto merged = Expire(now)) out.push_back(std::move(*merged));
  if (!open_) {
    open_ = true;
    start_ = now;
    written_ = 0;
  }
  if (written_ < linesAtOnce_) {
    ++written_;
    out.push_back(std::move(line));
  } else {
    ++merged_;
    last_ = std::move(line);
  }
  return out;
}

std::optional<LogLine> LineThrottle::Expire(Clock::time_point now) {
  std::optional<LogLine> out;
  if (open_ && now - start_ >= window_ && merged_ > 0) {
    out = takeMerged(window_);
    // The flood may go on: the next window merges from its first line.
    start_ += window_;
    written_ = linesAtOnce_;
  }
  if (open_ && now - start_ >= window_) open_ = false;
  return out;
}

std::optional<LogLine> LineThrottle::Flush(Clock::time_point now) {
  if (!open_ || merged_ == 0) return std::nullopt;
  return takeMerged(now - start_);
}

std::optional<LineThrottle::Clock::time_point> LineThrottle::Deadline() const {
  if (!open_ || merged_ == 0) return std::nullopt;
  return start_ + window_;
}

LogLine LineThrottle::takeMerged(Clock::duration span) {
  LogLine out = std::move(last_);
  out.text += " (" + std::to_string(merged_) + (merged_ == 1 ? " change" : " changes") + " merged over " +
              std::to_string(wholeSeconds(span)) + " s)";
  merged_ = 0;
  last_ = LogLine{};
  return out;
}
