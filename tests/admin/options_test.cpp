// The admin listener's options as the settings give them.
#include "admin/options.h"

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/must_parse.h"

namespace {

using namespace std::chrono_literals;

TEST(AdminOptionsFrom, WithoutAPortThereIsNoAdminListener) {
  auto o = admin::OptionsFrom(testsupport::MustParse("admin:\n  host: 127.0.0.1\n  pool_interval: 0\n"),
                              admin::RedisTarget{});
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_FALSE(o.value().has_value());
}

TEST(AdminOptionsFrom, ReadsTheAdminSettingsWithTheServiceRedisTarget) {
  admin::RedisTarget redis;
  redis.password = "secret";
  auto o = admin::OptionsFrom(testsupport::MustParse("admin:\n  host: 127.0.0.1\n  port: \"9100\"\n"), redis);
  ASSERT_TRUE(o.ok()) << o.error();
  ASSERT_TRUE(o.value().has_value());
  EXPECT_EQ(o.value()->host, "127.0.0.1");
  EXPECT_EQ(o.value()->port, "9100");
  EXPECT_EQ(o.value()->redis.password, "secret");
  EXPECT_EQ(o.value()->poolPassInterval, admin::kPoolPassInterval);

  auto set = admin::OptionsFrom(testsupport::MustParse("admin:\n  port: 0\n  pool_interval: 3\n"), redis);
  ASSERT_TRUE(set.ok()) << set.error();
  ASSERT_TRUE(set.value().has_value());
  EXPECT_EQ(set.value()->poolPassInterval, 3s);

  auto bad = admin::OptionsFrom(testsupport::MustParse("admin:\n  port: 0\n  pool_interval: 86401\n"), redis);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "admin.pool_interval: want a whole number of seconds from 1 to 86400, got \"86401\"");
}

}  // namespace
