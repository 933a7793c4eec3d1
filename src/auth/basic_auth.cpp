// The Basic authentication stage: header parsing, the cache, bcrypt on its pool, and refusals
// that take as long for unknown user names as for known ones.
#include "auth/basic_auth.h"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "auth/auth_cache.h"
#include "auth/base64.h"
#include "auth/bcrypt.h"
#include "envelope/response.h"
#include "metrics/metrics.h"

namespace auth {
namespace {

constexpr std::string_view kChallenge = "Basic realm=\"Restricted\"";
constexpr std::string_view kHeaderRequired = "Authorization header required";
constexpr std::string_view kBadFormat = "Invalid authorization format";
constexpr std::string_view kBadEncoding = "Invalid authorization";
constexpr std::string_view kBadCredentials = "Invalid credentials format";
constexpr std::string_view kRefused = "Invalid username or password";
constexpr int kUnauthorized = 401;

// The cost most users' hashes share (the lower on a tie), or 0 for an empty table. An unknown
// user name is then checked against a decoy hash of that cost, so that the time a refusal takes
// does not tell which user names exist.
int decoyCostFor(const Users& users) {
  std::array<int, 32> counts{};
  for (const auto& [name, hash] : users) {
    if (auto parsed = ParseBcryptHash(hash)) ++counts[parsed->cost];
  }
  int best = 0;  // counts[0] stays 0: no valid hash has cost 0
  for (int cost = 1; cost < static_cast<int>(counts.size()); ++cost) {
    if (counts[cost] > counts[best]) best = cost;
  }
  return best;
}

// A well-formed hash whose digest bcrypt can never produce (its last character has low bits
// set, which bcrypt's 23-byte output never has), so it costs a full check and never matches.
std::string decoyHash(int cost) {
  std::string hash = "$2b$00$abcdefghijklmnopqrstuu123456789ABCDEFGHIJKLMNOPQRSTUV";
  hash[4] = static_cast<char>('0' + cost / 10);
  hash[5] = static_cast<char>('0' + cost % 10);
  return hash;
}

void refuse(http::Context& ctx, std::string_view message) {
  metrics::AuthRefusal(message);
  ctx.SetHeader("WWW-Authenticate", kChallenge);
  HandleError(kUnauthorized, ctx, message);
}

// bcrypt threads run below the I/O workers' priority, so that a flood of wrong passwords takes
// only the processor time the cached callers leave over.
constexpr int kBcryptNice = 19;

void lowerThreadPriorityOnce() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  // On Linux a thread id names just that thread; failing leaves the default priority.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBcryptNice);
}

// Runs bcrypt on the pool and resumes on the caller's executor. The views point into the
// caller's suspended frame and the process-wide table, both alive until this completes.
boost::asio::awaitable<bool> checkOnPool(boost::asio::thread_pool& pool, std::string_view password,
                                         std::string_view hash) {
  // Counted on the awaiting worker, so the in-flight figure includes the wait for a pool thread.
  metrics::PasswordCheckStarted();
  const auto started = std::chrono::steady_clock::now();
  struct Finished {
    std::chrono::steady_clock::time_point started;
    ~Finished() { metrics::PasswordCheckFinished(std::chrono::steady_clock::now() - started); }
  } finished{started};
  co_return co_await boost::asio::co_spawn(
      pool,
      [password, hash]() -> boost::asio::awaitable<bool> {
        lowerThreadPriorityOnce();
        co_return checkPasswordHash(password, hash);
      },
      boost::asio::use_awaitable);
}

// The decoded credentials of the request being checked, reused by the requests on one thread so
// that a cache hit allocates nothing. Only ever used between two suspension points: another
// request on the thread takes it over at the next one.
std::string& decodeScratch() {
  thread_local std::string scratch;
  return scratch;
}

// Wipes the password, and gives back the memory of an unusually long credential.
void releaseScratch(std::string& scratch) {
  constexpr std::size_t kKeptCapacity = 4096;
  ::explicit_bzero(scratch.data(), scratch.size());
  scratch.clear();
  if (scratch.capacity() > kKeptCapacity) std::string().swap(scratch);
}

boost::asio::awaitable<void> authenticate(http::Context& ctx, const Users& users, AuthCache& authCache,
                                          boost::asio::thread_pool& bcryptPool, int decoyCost) {
  const std::string_view header = ctx.GetHeader("Authorization");
  if (header.empty()) {
    refuse(ctx, kHeaderRequired);
    co_return;
  }
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos || header.substr(0, space) != "Basic") {
    refuse(ctx, kBadFormat);
    co_return;
  }
  const std::string_view credential = header.substr(space + 1);
  std::string& scratch = decodeScratch();
  if (!DecodeBase64Into(credential, scratch)) {
    releaseScratch(scratch);
    refuse(ctx, kBadEncoding);
    co_return;
  }
  const std::size_t colon = scratch.find(':');
  if (colon == std::string::npos) {
    releaseScratch(scratch);
    refuse(ctx, kBadCredentials);
    co_return;
  }
  const std::string_view scratchView = scratch;
  if (authCache.Contains(scratchView.substr(0, colon), scratchView.substr(colon + 1))) {
    releaseScratch(scratch);
    metrics::AuthCacheHit();
    co_await ctx.Next();
    co_return;
  }
  metrics::AuthCacheMiss();

  // The checks below suspend this coroutine: the credentials move into its own frame first.
  const std::string decoded(scratch);
  releaseScratch(scratch);
  const std::string_view user = std::string_view(decoded).substr(0, colon);
  const std::string_view password = std::string_view(decoded).substr(colon + 1);

  const auto entry = users.find(std::string(user));
  if (entry == users.end()) {
    if (decoyCost > 0) {
      const std::string decoy = decoyHash(decoyCost);
      co_await checkOnPool(bcryptPool, password, decoy);
    }
    refuse(ctx, kRefused);
    co_return;
  }
  if (!co_await checkOnPool(bcryptPool, password, entry->second)) {
    refuse(ctx, kRefused);
    co_return;
  }
  authCache.Store(user, password);
  co_await ctx.Next();
}

}  // namespace

http::Stage basicAuthMiddleware(const Users& users, AuthCache& authCache, boost::asio::thread_pool& bcryptPool) {
  const int decoyCost = decoyCostFor(users);
  // Not a coroutine itself: the per-request coroutine gets its arguments copied into its own
  // frame, so nothing it uses lives in this lambda.
  return [&users, &authCache, &bcryptPool, decoyCost](http::Context& ctx) {
    return authenticate(ctx, users, authCache, bcryptPool, decoyCost);
  };
}

}  // namespace auth
