// End-to-end check of a setting in whole seconds: the service starts with each good value, and
// start-up stops with status 2 and the setting's complaint on each other.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "e2e/service.h"

namespace e2e {

struct SecondsCase {
  const char* value;
  bool starts;
};

// configFor(redisPort, httpPort, value) is the configuration text with the setting at value.
inline void ExpectSecondsSettingChecked(
    const std::string& setting, const std::vector<SecondsCase>& cases,
    const std::function<std::string(unsigned short, unsigned short, const char*)>& configFor) {
  for (const SecondsCase& c : cases) {
    SCOPED_TRACE(c.value);
    testsupport::RedisServer redis;
    const unsigned short port = testsupport::FreePort();
    Service::Options o;
    o.config = configFor(redis.port(), port, c.value);
    o.waitForPort = c.starts;
    Service s(o, port);
    if (c.starts) {
      EXPECT_TRUE(s.ready()) << s.Stderr();
      EXPECT_EQ(s.Stop(), 0);
    } else {
      EXPECT_EQ(s.process().Wait(std::chrono::seconds(10)), 2);
      EXPECT_EQ(s.Stderr().rfind(setting + ": want a whole number of seconds from 1 to 86400, got ", 0), 0u)
          << s.Stderr();
    }
  }
}

}  // namespace e2e
