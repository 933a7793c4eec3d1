// The admin listener's options and how the service's settings give them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "redis/options.h"

class Settings;

namespace admin {

// Where Redis is, as the service's client is told.
using RedisTarget = redis::Options;

// How often the pool's gauges are refreshed unless the settings say otherwise.
inline constexpr std::chrono::seconds kPoolPassInterval{15};

struct Options {
  std::string host;  // "" means all interfaces
  std::string port;
  RedisTarget redis;
  std::chrono::milliseconds poolPassInterval = kPoolPassInterval;
};

// admin.host, admin.port and admin.pool_interval (whole seconds from 1 to a day; the default when
// missing), reaching Redis at redis. Nullopt when admin.port is missing: the service then runs
// without the admin listener. Fails with the text start-up prints, naming the setting.
Result<std::optional<Options>> OptionsFrom(const Settings& settings, const RedisTarget& redis);

}  // namespace admin
