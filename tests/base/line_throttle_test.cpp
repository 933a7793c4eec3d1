// The rate limit of a kind of service-log line, driven by a clock the tests set.
#include "base/line_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = LineThrottle::Clock;

constexpr std::size_t kLinesAtOnce = 3;
constexpr auto kWindow = 10s;

enum class Do { kNote, kExpire, kFlush };

// One step of a scenario: at ms after the start, a line noted (or the timer's or shutdown's call),
// and the lines it has written at once.
struct Step {
  long ms;
  Do what;
  const char* text;
  std::vector<std::string> written;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

std::vector<std::string> texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text);
  return out;
}

}  // namespace

TEST(LineThrottle, WritesAFewLinesAWindowAtOnceAndMergesTheRestIntoOneLineNamingTheLast) {
  const Scenario scenarios[] = {
      {"the first few at once, the rest merged when the window ends",
       {{0, Do::kNote, "a", {"a"}},
        {1, Do::kNote, "b", {"b"}},
        {2, Do::kNote, "c", {"c"}},
        {3, Do::kNote, "d", {}},
        {4, Do::kNote, "e", {}},
        {9'999, Do::kExpire, "", {}},
        {10'000, Do::kExpire, "", {"e (2 changes merged over 10 s)"}},
        {10'001, Do::kExpire, "", {}}}},
      {"a flood gets one merged line a window, and lines again at once after a quiet window",
       {{0, Do::kNote, "a", {"a"}},
        {1, Do::kNote, "b", {"b"}},
        {2, Do::kNote, "c", {"c"}},
        {3, Do::kNote, "d", {}},
        {10'000, Do::kExpire, "", {"d (1 change merged over 10 s)"}},
        {10'500, Do::kNote, "e", {}},
        {19'000, Do::kNote, "f", {}},
        {20'000, Do::kExpire, "", {"f (2 changes merged over 10 s)"}},
        {30'000, Do::kExpire, "", {}},
        {30'001, Do::kNote, "g", {"g"}}}},
      {"a line after the window ended comes after its merged line, merged itself while the flood goes on",
       {{0, Do::kNote, "a", {"a"}},
        {1, Do::kNote, "b", {"b"}},
        {2, Do::kNote, "c", {"c"}},
        {3, Do::kNote, "d", {}},
        {15'000, Do::kNote, "e", {"d (1 change merged over 10 s)"}},
        {20'000, Do::kExpire, "", {"e (1 change merged over 10 s)"}}}},
      {"a line long after the window ended comes after its merged line, at once",
       {{0, Do::kNote, "a", {"a"}},
        {1, Do::kNote, "b", {"b"}},
        {2, Do::kNote, "c", {"c"}},
        {3, Do::kNote, "d", {}},
        {25'000, Do::kNote, "e", {"d (1 change merged over 10 s)", "e"}}}},
      {"bursts a window from each other each get their own lines",
       {{0, Do::kNote, "a", {"a"}},
        {1, Do::kNote, "b", {"b"}},
        {2, Do::kNote, "c", {"c"}},
        {10'002, Do::kNote, "d", {"d"}},
        {10'003, Do::kNote, "e", {"e"}},
        {10'004, Do::kNote, "f", {"f"}},
        {10'005, Do::kExpire, "", {}}}},
      {"shutdown writes what is merged so far, once",
       {{0, Do::kFlush, "", {}},
        {0, Do::kNote, "a", {"a"}},
        {1, Do::kNote, "b", {"b"}},
        {2, Do::kNote, "c", {"c"}},
        {3, Do::kFlush, "", {}},
        {4, Do::kNote, "d", {}},
        {4'500, Do::kFlush, "", {"d (1 change merged over 5 s)"}},
        {4'501, Do::kFlush, "", {}},
        {10'000, Do::kExpire, "", {}}}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    LineThrottle throttle(kLinesAtOnce, kWindow);
    const Clock::time_point start{};
    for (const auto& step : scenario.steps) {
      SCOPED_TRACE(step.ms);
      const Clock::time_point now = start + std::chrono::milliseconds(step.ms);
      std::vector<LogLine> written;
      if (step.what == Do::kNote) {
        written = throttle.Note(now, LogLine{false, step.text});
      } else if (auto line = step.what == Do::kExpire ? throttle.Expire(now) : throttle.Flush(now)) {
        written.push_back(*line);
      }
      EXPECT_EQ(texts(written), step.written);
    }
  }
}

TEST(LineThrottle, TheDeadlineIsTheEndOfAWindowWithLinesMergedAndTheMergedLineKeepsTheLastLevel) {
  LineThrottle throttle(1, kWindow);
  const Clock::time_point start{};
  EXPECT_EQ(throttle.Deadline(), std::nullopt);
  EXPECT_EQ(throttle.Note(start, LogLine{true, "lost"}).size(), 1u);
  EXPECT_EQ(throttle.Deadline(), std::nullopt);  // nothing merged, nothing to wake for
  EXPECT_TRUE(throttle.Note(start + 1s, LogLine{false, "back"}).empty());
  EXPECT_TRUE(throttle.Note(start + 2s, LogLine{true, "lost again"}).empty());
  EXPECT_TRUE(throttle.Note(start + 3s, LogLine{false, "back again"}).empty());
  EXPECT_EQ(throttle.Deadline(), start + kWindow);
  const auto merged = throttle.Expire(start + kWindow);
  ASSERT_TRUE(merged);
  EXPECT_FALSE(merged->error);
  EXPECT_EQ(merged->text, "back again (3 changes merged over 10 s)");
  EXPECT_EQ(throttle.Deadline(), std::nullopt);
  EXPECT_TRUE(throttle.Note(start + 11s, LogLine{true, "lost"}).empty());
  EXPECT_EQ(throttle.Deadline(), start + 2 * kWindow);
  const auto lost = throttle.Expire(start + 2 * kWindow);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->error);
}
