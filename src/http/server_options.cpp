// The HTTP server's settings: where it listens and how long a request may take to arrive.
#include "http/server_options.h"

#include <cstdint>

#include "settings/seconds.h"
#include "settings/settings.h"

namespace http {
namespace {

// server.read_timeout: the seconds a request may take to arrive once its first byte has.
constexpr int64_t kMaxReadTimeoutSeconds = 86400;

}  // namespace

Result<ServerOptions> ServerOptionsFrom(const Settings& settings) {
  ServerOptions options;
  options.host = settings.GetString("server.host");
  options.port = settings.GetString("server.port");
  auto readTimeout =
      SecondsSetting(settings, "server.read_timeout",
                     std::chrono::duration_cast<std::chrono::seconds>(kDefaultReadTimeout), kMaxReadTimeoutSeconds);
  if (!readTimeout) return Result<ServerOptions>::Fail(readTimeout.error());
  options.readTimeout = readTimeout.value();
  return options;
}

}  // namespace http
