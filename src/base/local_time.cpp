// Local time for Unix seconds: calendar arithmetic, the C library's zone rules, a per-hour cache.
#include "base/local_time.h"

#include <charconv>
#include <ctime>

namespace local_time {
namespace {

// Turns Unix seconds into calendar fields and text. Local asks fromCache first, which keeps one
// hour's offset and the last computed date in the object; whatever it declines goes to
// LibraryLocalTime, which falls back to CivilFromSeconds when localtime_r fails. WriteCivilTime
// lays the fields out as text, and AppendCivilTime gives it a stack buffer. Lookups change the
// members without a lock, so threads must not share a LocalClock unguarded.
constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;
// Hours are cached only well inside what the library converts and int64 arithmetic holds.
constexpr int64_t kCacheLimit = int64_t{1} << 50;

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin to 0000-03-01, so that a leap day falls at the end of the counted year. Day 0
  // gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1970-01-01.
  z += 719468;
  // Division truncates towards zero, so a negative z is lowered first to round the era down; doe
  // then stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

CivilTime fromTm(const std::tm& tm) {
  return {static_cast<int64_t>(tm.tm_year) + 1900, static_cast<unsigned>(tm.tm_mon + 1),
          static_cast<unsigned>(tm.tm_mday),       static_cast<unsigned>(tm.tm_hour),
          static_cast<unsigned>(tm.tm_min),        static_cast<unsigned>(tm.tm_sec)};
}

}  // namespace

CivilTime CivilFromSeconds(int64_t seconds) {
  int64_t days = seconds / kDay;
  int64_t rest = seconds % kDay;
  // Second -1 divides to day 0, rest -1; the correction makes it day -1, rest 86399, which is
  // 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  CivilTime c;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest / 60 % 60);
  c.second = static_cast<unsigned>(rest % 60);
  return c;
}

CivilTime LibraryLocalTime(int64_t unixSeconds) {
  std::tm tm{};
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  if (!localtime_r(&t, &tm)) return CivilFromSeconds(unixSeconds);
  return fromTm(tm);
}

char* WriteCivilTime(char* out, const CivilTime& c) {
  int64_t year = c.year;
  if (year < 0) {
    *out++ = '-';
    year = -year;  // never near the int64 minimum: the widest year here is about 3e11
  }
  // put2 writes exactly two digits, so year 987 becomes "09" and "87".
  if (year < 10000) {
    put2(out, static_cast<unsigned>(year / 100));
    put2(out + 2, static_cast<unsigned>(year % 100));
    out += 4;
  } else {
    out = std::to_chars(out, out + 20, year).ptr;
  }
  out[0] = '-';
  put2(out + 1, c.month);
  out[3] = '-';
  put2(out + 4, c.day);
  out[6] = ' ';
  put2(out + 7, c.hour);
  out[9] = ':';
  put2(out + 10, c.minute);
  out[12] = ':';
  put2(out + 13, c.second);
  return out + 15;
}

void AppendCivilTime(std::string& out, const CivilTime& c) {
  char text[kMaxCivilTimeBytes];
  out.append(text, WriteCivilTime(text, c));
}

CivilTime LocalClock::Local(int64_t unixSeconds) {
  CivilTime c;
  if (!fromCache(unixSeconds, c)) c = LibraryLocalTime(unixSeconds);
  return c;
}

bool LocalClock::fromCache(int64_t unixSeconds, CivilTime& c) {
  // Checked before any arithmetic, so that adding the offset cannot overflow.
  if (unixSeconds <= -kCacheLimit || unixSeconds >= kCacheLimit) return false;
  const int64_t hour = unixSeconds / kHour - (unixSeconds % kHour < 0 ? 1 : 0);
  // The hour is recorded even when learnOffset refuses it, so later instants in that hour go to
  // the library without two more probing calls.
  if (!known_ || hour != hour_) {
    known_ = true;
    hour_ = hour;
    uniform_ = learnOffset(hour * kHour);
  }
  if (!uniform_) return false;
  const int64_t local = unixSeconds + offset_;
  int64_t day = local / kDay;
  int64_t rest = local % kDay;
  if (rest < 0) {
    rest += kDay;
    --day;
  }
  // Keyed by the local day, not the hour, so the date survives a change of hour.
  if (day != day_.days) {
    day_.days = day;
    civilFromDays(day, day_.year, day_.month, day_.day);
  }
  c.year = day_.year;
  c.month = day_.month;
  c.day = day_.day;
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest / 60 % 60);
  c.second = static_cast<unsigned>(rest % 60);
  return true;
}

// Whether the hour from `first` on has one offset throughout (then kept in offset_).
bool LocalClock::learnOffset(int64_t first) {
  const int64_t last = first + kHour - 1;
  std::tm a{}, b{};
  std::time_t ta = static_cast<std::time_t>(first);
  std::time_t tb = static_cast<std::time_t>(last);
  if (!localtime_r(&ta, &a) || !localtime_r(&tb, &b) || a.tm_gmtoff != b.tm_gmtoff) return false;
  // Set before the final check, but fromCache reads it only when uniform_ is true.
  offset_ = a.tm_gmtoff;
  return CivilFromSeconds(first + offset_) == fromTm(a) && CivilFromSeconds(last + offset_) == fromTm(b);
}

}  // namespace local_time
