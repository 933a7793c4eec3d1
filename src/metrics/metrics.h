// What the service reports to operators: the calls each area makes as things happen, and the
// pool's gauges as the background pass last found them. Cheap enough for the request path: no
// call takes a lock, and none allocates once a label set has been seen on the calling worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// ---- HTTP ----
// One request answered: its route pattern ("" when no route matched), status and time taken.
void HttpRequest(std::string_view route, int status, std::chrono::nanoseconds duration);
void HttpConnectionOpened();
void HttpConnectionClosed();

// ---- fetch ----
enum class FetchOutcome { kHandedOut, kEmpty, kFailed };
void Fetch(std::string_view scheme, FetchOutcome outcome);

// ---- auth ----
// reason: the refusal's message text.
void AuthRefusal(std::string_view reason);
void AuthCacheHit();
void AuthCacheMiss();
// The change in the number of cached credentials.
void AuthCacheEntries(int64_t delta);
void PasswordCheckStarted();
void PasswordCheckFinished(std::chrono::nanoseconds duration);

// ---- Redis client ----
// outcome: "ok", "nil", "error", "timeout" or "network"; command in upper case ("BRPOPLPUSH").
void RedisCommand(std::string_view command, std::string_view outcome);
void RedisRetry();
void RedisConnectFailure();
void RedisWait();  // a command waited for a free connection
void RedisPoolTimeout();
void RedisSharedRead();  // a read that joined the same read queued for another caller
// Per-worker gauges: each worker sets its own shard's figures; the scrape adds them up (and
// reports the failing-connect state as 1 when any worker is in it).
void SetRedisConnectionsOpen(int64_t n);
void SetRedisConnectionsInUse(int64_t n);
void SetRedisConnectFailing(bool failing);
// The Redis Cluster nodes the calling worker knows: those of its slot map and redirects' targets.
void SetRedisClusterNodes(int64_t n);

// ---- pool (written by the background pass, read by the scrape) ----
struct PoolList {
  std::string scheme;
  std::string pk;
  int64_t length = 0;
};
struct PoolScheme {
  std::string scheme;
  int64_t items = 0;
  int64_t expiringSoon = 0;
  int64_t expired = 0;
};
struct PoolPass {
  bool success = false;
  bool truncated = false;
  std::vector<PoolList> lists;      // a successful pass's findings
  std::vector<PoolScheme> schemes;  // ditto
};
// A failed pass keeps the last successful figures and their timestamp, and sets success to 0.
void RecordPoolPass(PoolPass pass, std::chrono::system_clock::time_point ended);

// ---- exposition ----
// Every family in the Prometheus text format 0.0.4: the counters folded over the workers, the
// process and build figures read now.
std::string Exposition();
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
