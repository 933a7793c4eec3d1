// The credential cache `authCache`: keyed digests of accepted credentials, expiring, capped.
#include "auth/auth_cache.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "auth/bcrypt.h"
#include "base/sha256.h"
#include "metrics/metrics.h"

namespace auth {
namespace {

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

}  // namespace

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
    metrics::AuthCacheEntries(-1);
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

AuthCache::~AuthCache() {
  impl_->purger = {};  // stopped first, so the count below is the last word
  metrics::AuthCacheEntries(-static_cast<int64_t>(impl_->entries.size()));
}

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
    metrics::AuthCacheEntries(1);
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

}  // namespace auth
