// Fuzz target for the settings parser: any bytes as a configuration file, then the lookups start-up makes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto settings = Settings::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!settings.ok()) return 0;
  const Settings& s = settings.value();
  for (std::string_view name : {"redis.host", "redis.pwd", "server.host", "server.port", "a", "a.b.c", "", "."}) {
    (void)s.GetString(name);
    (void)s.GetInt(name);
  }
  for (std::string_view name : {"redis.port", "redis.db"}) (void)s.GetInt(name);
  if (const Settings::Node* users = s.Find("auth.users")) {
    for (const auto& [user, hash] : users->map) (void)s.GetString("auth.users." + user);
  }
  return 0;
}
