// The credential cache: 24-hour entries on an injected clock, lookups that ignore expired entries,
// the purge, and a purge task that never holds up destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "auth.h"

namespace {

constexpr int64_t kDay = int64_t{86'400} * 1'000'000'000;
constexpr int64_t kStart = int64_t{1'700'000'000} * 1'000'000'000;

struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(kStart);
  auth::AuthCache::Clock fn() const {
    return [now = now] { return now->load(); };
  }
  void advance(int64_t ns) { *now += ns; }
};

TEST(AuthCache, EntryLivesExactlyTwentyFourHoursAndAHitDoesNotExtendIt) {
  FakeClock clock;
  auth::AuthCache cache(clock.fn(), false);
  EXPECT_FALSE(cache.Lookup("YWxpY2U6cHc="));

  cache.Store("YWxpY2U6cHc=", "alice");
  EXPECT_EQ(cache.Lookup("YWxpY2U6cHc="), "alice");
  EXPECT_TRUE(cache.Contains("YWxpY2U6cHc="));
  // The key is the credential text as sent; nothing is normalised.
  EXPECT_FALSE(cache.Contains("YWxpY2U6cHc"));
  EXPECT_FALSE(cache.Contains(" YWxpY2U6cHc="));

  clock.advance(kDay - 1);
  EXPECT_EQ(cache.Lookup("YWxpY2U6cHc="), "alice");  // a hit, which must not push the expiry on
  clock.advance(1);
  EXPECT_TRUE(cache.Contains("YWxpY2U6cHc="));  // at the expiry instant itself
  clock.advance(1);
  EXPECT_FALSE(cache.Lookup("YWxpY2U6cHc="));
  EXPECT_FALSE(cache.Contains("YWxpY2U6cHc="));
  EXPECT_EQ(cache.Size(), 1u);  // refused, though not yet purged
}

TEST(AuthCache, StoringAgainRestartsTheLifetimeWithTheNewUser) {
  FakeClock clock;
  auth::AuthCache cache(clock.fn(), false);
  cache.Store("cred", "alice");
  clock.advance(kDay / 2);
  cache.Store("cred", "bob");
  clock.advance(kDay / 2 + 1);
  EXPECT_EQ(cache.Lookup("cred"), "bob");
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(AuthCache, PurgeRemovesOnlyExpiredEntries) {
  FakeClock clock;
  auth::AuthCache cache(clock.fn(), false);
  cache.Store("old-1", "alice");
  cache.Store("old-2", "bob");
  clock.advance(kDay / 2);
  cache.Store("new", "carol");
  EXPECT_EQ(cache.Purge(), 0u);

  clock.advance(kDay / 2 + 1);
  EXPECT_EQ(cache.Purge(), 2u);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(cache.Lookup("new"), "carol");
  EXPECT_EQ(cache.Purge(), 0u);
}

TEST(AuthCache, DestroyingTheCacheStopsItsPurgeTaskAtOnce) {
  // The purge task sleeps ten minutes between passes; destruction must wake it, not wait.
  for (int i = 0; i < 20; ++i) {
    auth::AuthCache cache;
    cache.Store("cred", "alice");
    EXPECT_TRUE(cache.Contains("cred"));
  }
}

TEST(AuthCache, ConcurrentLookupsStoresAndPurgesAgree) {
  FakeClock clock;
  auth::AuthCache cache(clock.fn(), false);
  cache.Store("shared", "alice");
  std::atomic<bool> missed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (!cache.Contains("shared")) missed = true;
        if (t == 0) cache.Store("k" + std::to_string(i), "u");
        if (t == 1 && i % 100 == 0) cache.Purge();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(missed);
  EXPECT_EQ(cache.Size(), 2001u);
}

}  // namespace
