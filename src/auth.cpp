// Access control: the credential table, the credential cache and the Basic authentication stage.
#include "auth.h"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quote.h"
#include "response.h"

namespace auth {
namespace {

constexpr std::string_view kUsersSetting = "auth.users";
constexpr std::string_view kChallenge = "Basic realm=\"Restricted\"";
constexpr std::string_view kHeaderRequired = "Authorization header required";
constexpr std::string_view kBadFormat = "Invalid authorization format";
constexpr std::string_view kBadEncoding = "Invalid authorization";
constexpr std::string_view kBadCredentials = "Invalid credentials format";
constexpr std::string_view kRefused = "Invalid username or password";
constexpr int kUnauthorized = 401;


std::string_view kindName(Settings::Node::Kind kind) {
  using Kind = Settings::Node::Kind;
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Text: return "text";
    case Kind::Int: return "an integer";
    case Kind::Float: return "a number";
    case Kind::Bool: return "a boolean";
    case Kind::Map: return "a mapping";
    case Kind::List: return "a list";
  }
  return "not text";
}

int64_t systemNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lets the cache be searched with the header's string_view, so a hit allocates nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The cost most users' hashes share (the lower on a tie), or 0 for an empty table. An unknown
// user name is then checked against a decoy hash of that cost, so that the time a refusal takes
// does not tell which user names exist.
int decoyCostFor(const Users& users) {
  std::array<int, 32> counts{};
  for (const auto& [name, hash] : users) {
    if (auto parsed = parseBcryptHash(hash)) ++counts[parsed->cost];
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
  co_return co_await boost::asio::co_spawn(
      pool,
      [password, hash]() -> boost::asio::awaitable<bool> {
        lowerThreadPriorityOnce();
        co_return checkPasswordHash(password, hash);
      },
      boost::asio::use_awaitable);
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
  // The credential text is kept exactly as sent: it is the cache key, still encoded.
  const std::string_view credential = header.substr(space + 1);
  if (authCache.Contains(credential)) {
    co_await ctx.Next();
    co_return;
  }

  const std::optional<std::string> decoded = DecodeBase64(credential);
  if (!decoded) {
    refuse(ctx, kBadEncoding);
    co_return;
  }
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    refuse(ctx, kBadCredentials);
    co_return;
  }
  const std::string_view decodedView = *decoded;
  const std::string_view user = decodedView.substr(0, colon);
  const std::string_view password = decodedView.substr(colon + 1);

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
  authCache.Store(std::string(credential), std::string(user));
  co_await ctx.Next();
}

}  // namespace

Result<Users> LoadUsers(const Settings& settings) {
  const Settings::Node* node = settings.Find(kUsersSetting);
  if (node == nullptr) return Users{};
  if (node->kind != Settings::Node::Kind::Map) {
    return Result<Users>::Fail(std::string(kUsersSetting) + " must be a mapping of user name to bcrypt hash, not " +
                               std::string(kindName(node->kind)));
  }
  Users users;
  for (const auto& [name, value] : node->map) {
    if (name.empty()) return Result<Users>::Fail(std::string(kUsersSetting) + ": a user name is empty");
    if (value.kind != Settings::Node::Kind::Text) {
      return Result<Users>::Fail(std::string(kUsersSetting) + ": the hash of user " + Quote(name) +
                                 " must be text, not " + std::string(kindName(value.kind)));
    }
    users.emplace(name, value.text);
  }
  return users;
}

struct AuthCache::Impl {
  struct Entry {
    std::string user;
    int64_t expiry;  // nanoseconds since the epoch; the entry is gone once the clock passes it
  };

  explicit Impl(Clock c) : clock(c ? std::move(c) : Clock(systemNanoseconds)) {}

  bool live(const Entry& e) const { return clock() <= e.expiry; }

  std::size_t purge() {
    const int64_t now = clock();
    std::unique_lock lock(mutex);
    return std::erase_if(entries, [now](const auto& kv) { return now > kv.second.expiry; });
  }

  void purgeEvery(std::stop_token stop) {
    std::unique_lock lock(wakeMutex);
    while (true) {
      wake.wait_for(lock, stop, kPurgeInterval, [] { return false; });
      if (stop.stop_requested()) return;
      lock.unlock();
      purge();
      lock.lock();
    }
  }

  Clock clock;
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
  std::mutex wakeMutex;
  std::condition_variable_any wake;  // woken by the stop request when the cache is destroyed
  std::jthread purger;               // last member: stopped and joined before the rest goes away
};

AuthCache::AuthCache(Clock clock, bool startPurge) : impl_(std::make_unique<Impl>(std::move(clock))) {
  if (startPurge) impl_->purger = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->purgeEvery(stop); });
}

AuthCache::~AuthCache() = default;

std::optional<std::string> AuthCache::Lookup(std::string_view credential) const {
  std::shared_lock lock(impl_->mutex);
  const auto it = impl_->entries.find(credential);
  if (it == impl_->entries.end() || !impl_->live(it->second)) return std::nullopt;
  return it->second.user;
}

bool AuthCache::Contains(std::string_view credential) const {
  std::shared_lock lock(impl_->mutex);
  const auto it = impl_->entries.find(credential);
  return it != impl_->entries.end() && impl_->live(it->second);
}

void AuthCache::Store(std::string credential, std::string user) {
  const int64_t expiry = impl_->clock() + std::chrono::duration_cast<std::chrono::nanoseconds>(kLifetime).count();
  std::unique_lock lock(impl_->mutex);
  impl_->entries.insert_or_assign(std::move(credential), Impl::Entry{std::move(user), expiry});
}

std::size_t AuthCache::Purge() { return impl_->purge(); }

std::size_t AuthCache::Size() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->entries.size();
}

http::Stage basicAuthMiddleware(const Users& users, AuthCache& authCache, boost::asio::thread_pool& bcryptPool) {
  const int decoyCost = decoyCostFor(users);
  // Not a coroutine itself: the per-request coroutine gets its arguments copied into its own
  // frame, so nothing it uses lives in this lambda.
  return [&users, &authCache, &bcryptPool, decoyCost](http::Context& ctx) {
    return authenticate(ctx, users, authCache, bcryptPool, decoyCost);
  };
}

}  // namespace auth
