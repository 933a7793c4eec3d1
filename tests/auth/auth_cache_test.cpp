// The credential cache: entries keyed by what bcrypt reads, 24-hour entries on an injected clock,
// lookups that ignore expired entries, the purge, the size cap, and a purge task that never holds
// up destruction.
#include "auth/auth_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
  EXPECT_FALSE(cache.Contains("alice", "pw"));

  cache.Store("alice", "pw");
  EXPECT_TRUE(cache.Contains("alice", "pw"));

  clock.advance(kDay - 1);
  EXPECT_TRUE(cache.Contains("alice", "pw"));  // a hit, which must not push the expiry on
  clock.advance(1);
  EXPECT_TRUE(cache.Contains("alice", "pw"));  // at the expiry instant itself
  clock.advance(1);
  EXPECT_FALSE(cache.Contains("alice", "pw"));
  EXPECT_EQ(cache.Size(), 1u);  // refused, though not yet purged
}

TEST(AuthCache, CredentialsShareAnEntryExactlyWhenBcryptCannotTellThemApart) {
  const std::string first72(72, 'p');
  std::string nulAfter = first72 + "x";
  nulAfter[72] = '\0';
  struct Row {
    const char* what;
    std::string user;
    std::string password;
    bool shared;
  };
  const Row rows[] = {
      {"the same password", "alice", first72, true},
      {"anything past byte 72", "alice", first72 + "suffix", true},
      {"a NUL past byte 72", "alice", nulAfter, true},
      {"a megabyte past byte 72", "alice", first72 + std::string(1 << 20, 'y'), true},
      {"byte 72 differs", "alice", first72.substr(0, 71) + "q", false},
      {"one byte shorter", "alice", first72.substr(0, 71), false},
      {"another user", "bob", first72, false},
      {"user names are case-sensitive", "Alice", first72, false},
      // The same bytes run together, split differently between user name and password.
      {"a byte moved into the user name", "alicep", first72.substr(1), false},
  };
  for (const Row& row : rows) {
    FakeClock clock;
    auth::AuthCache cache(clock.fn(), false);
    cache.Store("alice", first72);
    EXPECT_EQ(cache.Contains(row.user, row.password), row.shared) << row.what;
    cache.Store(row.user, row.password);
    EXPECT_EQ(cache.Size(), row.shared ? 1u : 2u) << row.what;
  }
}

TEST(AuthCache, StoringAgainRestartsTheLifetime) {
  FakeClock clock;
  auth::AuthCache cache(clock.fn(), false);
  cache.Store("alice", "pw");
  clock.advance(kDay / 2);
  cache.Store("alice", "pw");
  clock.advance(kDay / 2 + 1);
  EXPECT_TRUE(cache.Contains("alice", "pw"));
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(AuthCache, PurgeRemovesOnlyExpiredEntries) {
  FakeClock clock;
  auth::AuthCache cache(clock.fn(), false);
  cache.Store("alice", "old-1");
  cache.Store("bob", "old-2");
  clock.advance(kDay / 2);
  cache.Store("carol", "new");
  EXPECT_EQ(cache.Purge(), 0u);

  clock.advance(kDay / 2 + 1);
  EXPECT_EQ(cache.Purge(), 2u);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_TRUE(cache.Contains("carol", "new"));
  EXPECT_EQ(cache.Purge(), 0u);
}

TEST(AuthCache, AFullCacheMakesRoomByEvictingTheEntryThatExpiresSoonest) {
  FakeClock clock;
  auth::AuthCache cache(clock.fn(), false, 3);
  for (const char* user : {"u1", "u2", "u3"}) {
    cache.Store(user, "pw");
    clock.advance(1);
  }
  cache.Store("u1", "pw");  // stored again: now the latest to expire
  clock.advance(1);

  cache.Store("u4", "pw");
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_FALSE(cache.Contains("u2", "pw"));
  for (const char* user : {"u1", "u3", "u4"}) EXPECT_TRUE(cache.Contains(user, "pw")) << user;

  // Many more distinct entries than the cap: the newest stay, never more than the cap.
  for (int i = 0; i < 1000; ++i) {
    cache.Store("many" + std::to_string(i), "pw");
    clock.advance(1);
    ASSERT_LE(cache.Size(), 3u);
  }
  for (int i = 997; i < 1000; ++i) EXPECT_TRUE(cache.Contains("many" + std::to_string(i), "pw")) << i;

  // An expired entry is evicted like any other, and the purge still finds the rest.
  clock.advance(kDay);
  cache.Store("late", "pw");
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Purge(), 2u);
  EXPECT_TRUE(cache.Contains("late", "pw"));
}

TEST(AuthCache, TheDefaultCapIsTenThousandEntries) {
  FakeClock clock;
  auth::AuthCache cache(clock.fn(), false);
  for (std::size_t i = 0; i < auth::AuthCache::kMaxEntries + 10; ++i) cache.Store("user" + std::to_string(i), "pw");
  EXPECT_EQ(auth::AuthCache::kMaxEntries, 10'000u);
  EXPECT_EQ(cache.Size(), auth::AuthCache::kMaxEntries);
  EXPECT_FALSE(cache.Contains("user0", "pw"));
  EXPECT_TRUE(cache.Contains("user10", "pw"));
}

TEST(AuthCache, DestroyingTheCacheStopsItsPurgeTaskAtOnce) {
  // The purge task sleeps ten minutes between passes; destruction must wake it, not wait.
  for (int i = 0; i < 20; ++i) {
    auth::AuthCache cache;
    cache.Store("alice", "pw");
    EXPECT_TRUE(cache.Contains("alice", "pw"));
  }
}

TEST(AuthCache, ConcurrentLookupsStoresAndPurgesAgree) {
  FakeClock clock;
  auth::AuthCache cache(clock.fn(), false);
  cache.Store("alice", "shared");
  std::atomic<bool> missed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (!cache.Contains("alice", "shared")) missed = true;
        if (t == 0) cache.Store("u", "k" + std::to_string(i));
        if (t == 1 && i % 100 == 0) cache.Purge();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(missed);
  EXPECT_EQ(cache.Size(), 2001u);
}

}  // namespace
