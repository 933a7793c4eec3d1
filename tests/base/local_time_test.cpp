// Local time under fixed zones: calendar fields over the whole int64 range, offset changes, and
// the per-hour cache agreeing with the C library at every instant.
#include "base/local_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using local_time::LocalClock;

constexpr const char* kUtc = "UTC0";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";  // spring forward and fall back at 02:00
constexpr const char* kIndia = "<+0530>-5:30";              // a half-hour offset, no changes
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Sets TZ for one test and puts back what was there.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::string text(const local_time::CivilTime& c) {
  std::string out;
  local_time::AppendCivilTime(out, c);
  return out;
}

TEST_F(ZoneTest, WritesLocalTimeAndFallsBackToUtcBeyondTheLibrarysRange) {
  struct Case {
    const char* zone;
    int64_t at;
    const char* want;
  };
  const Case cases[] = {
      {kUtc, 0, "1970-01-01 00:00:00"},
      {kUtc, -1, "1969-12-31 23:59:59"},
      {kUtc, 1700000000, "2023-11-14 22:13:20"},
      {kUtc, -62135596801, "0000-12-31 23:59:59"},
      {kUtc, -62167219201, "-0001-12-31 23:59:59"},
      {kUtc, 253402300799, "9999-12-31 23:59:59"},
      {kUtc, 253402300800, "10000-01-01 00:00:00"},
      {kUtc, 1000000000000000, "31690708-07-05 01:46:40"},
      {kUtc, kMax, "292277026596-12-04 15:30:07"},
      {kUtc, kMin, "-292277022657-01-27 08:29:52"},
      {kNewYork, 0, "1969-12-31 19:00:00"},
      {kNewYork, -1, "1969-12-31 18:59:59"},
      {kNewYork, 1678604399, "2023-03-12 01:59:59"},  // the last second of standard time
      {kNewYork, 1678604400, "2023-03-12 03:00:00"},
      {kNewYork, 1699163999, "2023-11-05 01:59:59"},  // the last second of daylight time
      {kNewYork, 1699164000, "2023-11-05 01:00:00"},
      {kNewYork, 1699167600, "2023-11-05 02:00:00"},
      {kNewYork, -62167219201, "-0001-12-31 18:59:59"},
      {kNewYork, 253402300800, "9999-12-31 19:00:00"},
      {kNewYork, 10000000000000000, "316889355-01-25 12:46:40"},
      {kNewYork, 100000000000000000, "3168875820-09-06 09:46:40"},  // past the library: UTC
      {kIndia, 0, "1970-01-01 05:30:00"},
      {kIndia, -19801, "1969-12-31 23:59:59"},
      {kIndia, -62167219201, "0000-01-01 05:29:59"},
      {kIndia, 1000000000000000, "31690708-07-05 07:16:40"},
      {kIndia, -100000000000000000, "-3168871881-04-27 14:13:20"},  // past the library: UTC
      {kIndia, kMax, "292277026596-12-04 15:30:07"},
  };
  for (const Case& c : cases) {
    Use(c.zone);
    LocalClock clock;
    std::string out = "x";
    clock.Append(out, c.at);
    EXPECT_EQ(out, std::string("x") + c.want) << c.zone << " " << c.at;
    EXPECT_EQ(text(local_time::LibraryLocalTime(c.at)), c.want) << c.zone << " " << c.at;
  }
}

TEST_F(ZoneTest, OneClockAgreesWithTheLibraryAtEveryInstantItIsAskedAbout) {
  // Every second around each offset change, a sweep across days and hours, negative and far
  // instants, asked in one run so that the clock reuses and replaces its cached hour.
  std::vector<int64_t> instants;
  for (int64_t change : {int64_t{1678604400}, int64_t{1699164000}}) {
    for (int64_t t = change - 7200; t < change + 7200; ++t) instants.push_back(t);
  }
  for (int64_t t = -3 * 86400; t < 3 * 86400; t += 599) instants.push_back(t);
  for (int64_t t = 1699164000 - 86400; t < 1699164000 + 86400; t += 61) instants.push_back(t);
  for (int64_t t : {int64_t{-62167219201}, int64_t{253402300800}, (int64_t{1} << 50) - 1, int64_t{1} << 50,
                    -(int64_t{1} << 50), 10000000000000000, -10000000000000000, 100000000000000000, kMax, kMin}) {
    instants.push_back(t);
    instants.push_back(t == kMax ? t - 1 : t + 1);
  }
  for (const char* zone : {kUtc, kNewYork, kIndia}) {
    SCOPED_TRACE(zone);
    Use(zone);
    LocalClock clock;
    for (int64_t t : instants) {
      ASSERT_EQ(text(clock.Local(t)), text(local_time::LibraryLocalTime(t))) << t;
    }
  }
}

TEST(CivilFromSeconds, CountsEveryDayAs86400SecondsBothWaysFromTheEpoch) {
  struct Case {
    int64_t at;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00"},
      {-86400, "1969-12-31 00:00:00"},
      {951782400, "2000-02-29 00:00:00"},
      {4107542400, "2100-03-01 00:00:00"},  // 2100 is no leap year
      {kMax, "292277026596-12-04 15:30:07"},
      {kMin, "-292277022657-01-27 08:29:52"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(local_time::CivilFromSeconds(c.at)), c.want) << c.at;
}

}  // namespace
