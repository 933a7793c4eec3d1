// End-to-end: the service log speaks of a Redis outage once when it starts and once when it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "e2e/service.h"

namespace {

using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RedisOutage, IsLoggedOnceWhenRedisIsLostAndOnceWhenItIsBackPerOutage) {
  e2e::Stack stack;
  ASSERT_TRUE(stack.service.ready());
  const std::string target = "/crawl/proxy/http/fetch?pk=1";
  for (int outage = 0; outage < 2; ++outage) {
    stack.redis.Cli({"rpush", "proxy:http:pk_1", "10.0.0.1:8080"});
    ASSERT_EQ(stack.service.AuthGet(target)->status, 200);
    stack.redis.Stop();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(stack.service.AuthGet(target)->status, 500);
    stack.redis.Start();
    stack.redis.Cli({"rpush", "proxy:http:pk_1", "10.0.0.1:8080"});
    // Every worker's probe reconnects within a second: then every fetch succeeds again. New
    // connections go to the workers in turn, so twice as many fetches in a row as there are
    // workers have reached each of them.
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
            if (stack.service.AuthGet(target)->status != 200) return false;
          }
          return true;
        },
        10s));
  }
  const std::string log = stack.service.Stderr();
  EXPECT_EQ(count(log, "redis: connection lost: "), 2u) << log;
  EXPECT_EQ(count(log, "redis: connection back after "), 2u) << log;
  EXPECT_LT(log.find("redis: connection lost: "), log.find("redis: connection back after ")) << log;
}

}  // namespace
