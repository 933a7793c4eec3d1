// Access control: the credential table, the credential cache and the Basic authentication stage.
#include "auth/auth.h"

#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stop_token>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/quote.h"
#include "base/sha256.h"
#include "envelope/response.h"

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

constexpr std::size_t kCacheKeySecretBytes = 32;

// The cache's digest key, fresh for each process, so its digests are useless outside it.
std::string randomKey() {
  std::string key(kCacheKeySecretBytes, '\0');
  std::size_t filled = 0;
  while (filled < key.size()) {
    const ssize_t got = ::getrandom(key.data() + filled, key.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled < key.size()) {
    std::random_device device;  // a kernel without getrandom: the C++ library's own entropy source
    for (char& byte : key) byte = static_cast<char>(device());
  }
  return key;
}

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
    co_await ctx.Next();
    co_return;
  }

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
  using Key = Sha256Digest;
  // The key is already a keyed digest, uniform and out of a caller's control: any 8 bytes of it
  // hash as well as a hash function would.
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      std::size_t h;
      std::memcpy(&h, key.data(), sizeof h);
      return h;
    }
  };
  // Entries in the order they expire; equal expiries keep the order they were stored in.
  using ByExpiry = std::multimap<int64_t, Key>;

  Impl(Clock c, std::size_t max)
      : clock(c ? std::move(c) : Clock(systemNanoseconds)),
        mac(randomKey()),
        maxEntries(std::max<std::size_t>(max, 1)) {}

  // The length prefix keeps the user name and password apart whatever bytes they hold.
  Key keyFor(std::string_view user, std::string_view password) const {
    Sha256 message = mac.Begin();
    const uint64_t userSize = user.size();
    std::array<char, sizeof userSize> size;
    std::memcpy(size.data(), &userSize, sizeof userSize);
    message.Update({size.data(), size.size()});
    message.Update(user);
    message.Update(password.substr(0, kBcryptPasswordBytes));
    return mac.Finish(message);
  }

  bool live(ByExpiry::const_iterator at) const { return clock() <= at->first; }

  void erase(ByExpiry::iterator at) {
    entries.erase(at->second);
    byExpiry.erase(at);
  }

  std::size_t purge() {
    const int64_t now = clock();
    std::unique_lock lock(mutex);
    std::size_t removed = 0;
    while (!byExpiry.empty() && now > byExpiry.begin()->first) {
      erase(byExpiry.begin());
      ++removed;
    }
    return removed;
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
  const HmacSha256 mac;
  const std::size_t maxEntries;
  mutable std::shared_mutex mutex;
  std::unordered_map<Key, ByExpiry::iterator, KeyHash> entries;  // each points at its place in byExpiry
  ByExpiry byExpiry;
  std::mutex wakeMutex;
  std::condition_variable_any wake;  // woken by the stop request when the cache is destroyed
  std::jthread purger;               // last member: stopped and joined before the rest goes away
};

AuthCache::AuthCache(Clock clock, bool startPurge, std::size_t maxEntries)
    : impl_(std::make_unique<Impl>(std::move(clock), maxEntries)) {
  if (startPurge) impl_->purger = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->purgeEvery(stop); });
}

AuthCache::~AuthCache() = default;

bool AuthCache::Contains(std::string_view user, std::string_view password) const {
  const Impl::Key key = impl_->keyFor(user, password);
  std::shared_lock lock(impl_->mutex);
  const auto it = impl_->entries.find(key);
  return it != impl_->entries.end() && impl_->live(it->second);
}

// An entry takes a password bcrypt accepted, and the key holds only what bcrypt reads, so there is
// about one entry per user and the cap only bites on a very large table. There, when full, the
// entry that expires soonest goes: with one lifetime for all, the one stored longest ago, so the
// cache keeps serving the callers seen most recently. (Refusing new entries instead would let
// whoever filled it first shut everyone else out of it for a day.)
void AuthCache::Store(std::string_view user, std::string_view password) {
  const Impl::Key key = impl_->keyFor(user, password);
  const int64_t expiry = impl_->clock() + std::chrono::duration_cast<std::chrono::nanoseconds>(kLifetime).count();
  std::unique_lock lock(impl_->mutex);
  if (const auto it = impl_->entries.find(key); it != impl_->entries.end()) {
    const auto at = impl_->byExpiry.emplace(expiry, key);
    impl_->byExpiry.erase(it->second);
    it->second = at;
    return;
  }
  if (impl_->entries.size() >= impl_->maxEntries) impl_->erase(impl_->byExpiry.begin());
  const auto at = impl_->byExpiry.emplace(expiry, key);
  try {
    impl_->entries.emplace(key, at);
  } catch (...) {
    impl_->byExpiry.erase(at);
    throw;
  }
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
