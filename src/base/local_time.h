// Local time for Unix seconds over the whole int64 range, fast for many instants in a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace local_time {

// Calendar fields in the proleptic Gregorian calendar; year 0 is 1 BC.
struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
  bool operator==(const CivilTime&) const = default;
};

// The fields of a count of seconds since 1970-01-01 00:00, every day 86400 s long.
CivilTime CivilFromSeconds(int64_t seconds);

// The C library's local time of an instant, or UTC beyond what it converts (years past its int
// range), since no zone rule applies there anyway. Slow: one library call per instant.
CivilTime LibraryLocalTime(int64_t unixSeconds);

// "YYYY-MM-DD HH:MM:SS", the year with at least four digits and a "-" when negative.
void AppendCivilTime(std::string& out, const CivilTime& c);
// The same text written at out, which has room for kMaxCivilTimeBytes; returns its end.
inline constexpr std::size_t kMaxCivilTimeBytes = 36;
char* WriteCivilTime(char* out, const CivilTime& c);

// Local time for the many instants of one listing. The C library's conversion is slow, so each
// hour's UTC offset is learnt once: when the offsets at the hour's first and last second agree
// (zones change offset at most once in an hour) and plain arithmetic reproduces the library's
// fields at both (zones that count leap seconds do not), every second of the hour is that offset
// away from UTC. Other hours go through the library each time. Give it a short life (one
// request), so that a changed zone takes effect with the next.
class LocalClock {
 public:
  // Always equal to LibraryLocalTime(unixSeconds).
  CivilTime Local(int64_t unixSeconds);
  void Append(std::string& out, int64_t unixSeconds) { AppendCivilTime(out, Local(unixSeconds)); }
  char* Write(char* out, int64_t unixSeconds) { return WriteCivilTime(out, Local(unixSeconds)); }

 private:
  bool fromCache(int64_t unixSeconds, CivilTime& c);
  bool learnOffset(int64_t first);

  bool known_ = false;    // hour_ has been looked at
  bool uniform_ = false;  // hour_ has the one offset offset_
  int64_t hour_ = 0;      // hours since the epoch, rounded down
  int64_t offset_ = 0;
  // The local date last computed from the cache.
  struct {
    int64_t days = std::numeric_limits<int64_t>::min();  // since 1970-01-01; no such day at first
    int64_t year = 0;
    unsigned month = 0, day = 0;
  } day_;
};

}  // namespace local_time
