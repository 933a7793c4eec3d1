// The HTTP server's options as the settings give them.
#include "http/server_options.h"

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/must_parse.h"

namespace {

using namespace std::chrono_literals;

TEST(ServerOptionsFrom, ReadsTheServerSettingsAndKeepsTheDefaultsOfTheRest) {
  auto o =
      http::ServerOptionsFrom(testsupport::MustParse("server:\n  host: 127.0.0.1\n  port: 8080\n  read_timeout: 5\n"));
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o.value().host, "127.0.0.1");
  EXPECT_EQ(o.value().port, "8080");
  EXPECT_EQ(o.value().readTimeout, 5s);
  EXPECT_EQ(o.value().maxHeaderBytes, http::kDefaultMaxHeaderBytes);
  EXPECT_TRUE(o.value().recordMetrics);

  auto none = http::ServerOptionsFrom(testsupport::MustParse("redis:\n  addr: 127.0.0.1:6379\n"));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none.value().host, "");
  EXPECT_EQ(none.value().port, "");
  EXPECT_EQ(none.value().readTimeout, 60s);
}

TEST(ServerOptionsFrom, ARequestDeadlineOutsideOneSecondToADayNamesTheSetting) {
  for (const char* value : {"0", "86401"}) {
    auto o = http::ServerOptionsFrom(
        testsupport::MustParse((std::string("server:\n  read_timeout: ") + value + "\n").c_str()));
    ASSERT_FALSE(o.ok()) << value;
    EXPECT_EQ(o.error(), std::string("server.read_timeout: want a whole number of seconds from 1 to 86400, got \"") +
                             value + "\"");
  }
}

}  // namespace
