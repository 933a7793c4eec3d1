// A setting in whole seconds: the fallback when missing, the bounds, and the message naming it.
#include "settings/seconds.h"

#include <gtest/gtest.h>

#include <string>

#include "settings/settings.h"

namespace {

using namespace std::chrono_literals;

struct SecondsCase {
  const char* name;
  const char* yaml;  // the whole file
  std::chrono::seconds want;
  const char* error;  // "" when the setting is accepted
};

class SecondsSettingTest : public testing::TestWithParam<SecondsCase> {};

TEST_P(SecondsSettingTest, TakesWholeSecondsWithinBoundsAndNamesTheSettingOtherwise) {
  const SecondsCase& c = GetParam();
  auto settings = Settings::Parse(c.yaml);
  ASSERT_TRUE(settings.ok()) << settings.error();
  auto got = SecondsSetting(settings.value(), "a.wait", 7s, 100);
  if (*c.error == '\0') {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), c.want);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondsSettingTest,
    testing::Values(SecondsCase{"Missing", "b: 1\n", 7s, ""}, SecondsCase{"NullIsMissing", "a:\n  wait: ~\n", 7s, ""},
                    SecondsCase{"One", "a:\n  wait: 1\n", 1s, ""}, SecondsCase{"Max", "a:\n  wait: 100\n", 100s, ""},
                    SecondsCase{"QuotedNumber", "a:\n  wait: \"30\"\n", 30s, ""},
                    SecondsCase{"Zero", "a:\n  wait: 0\n", 0s,
                                "a.wait: want a whole number of seconds from 1 to 100, got \"0\""},
                    SecondsCase{"OverMax", "a:\n  wait: 101\n", 0s,
                                "a.wait: want a whole number of seconds from 1 to 100, got \"101\""},
                    SecondsCase{"Negative", "a:\n  wait: -5\n", 0s,
                                "a.wait: want a whole number of seconds from 1 to 100, got \"-5\""},
                    SecondsCase{"Text", "a:\n  wait: soon\n", 0s,
                                "a.wait: want a whole number of seconds from 1 to 100, got \"soon\""}),
    [](const testing::TestParamInfo<SecondsCase>& info) { return std::string(info.param.name); });

}  // namespace
