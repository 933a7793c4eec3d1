// The admin listener's settings: where it listens and how often it passes over the pool.
#include "admin/options.h"

#include <cstdint>

#include "settings/seconds.h"
#include "settings/settings.h"

namespace admin {
namespace {

// admin.pool_interval: the seconds between two passes over the pool for its gauges.
constexpr int64_t kMaxPoolIntervalSeconds = 86400;

}  // namespace

Result<std::optional<Options>> OptionsFrom(const Settings& settings, const RedisTarget& redis) {
  if (settings.Find("admin.port") == nullptr) return std::optional<Options>();
  Options options;
  options.host = settings.GetString("admin.host");
  options.port = settings.GetString("admin.port");
  options.redis = redis;
  auto interval = SecondsSetting(settings, "admin.pool_interval", kPoolPassInterval, kMaxPoolIntervalSeconds);
  if (!interval) return Result<std::optional<Options>>::Fail(interval.error());
  options.poolPassInterval = interval.value();
  return std::optional<Options>(std::move(options));
}

}  // namespace admin
