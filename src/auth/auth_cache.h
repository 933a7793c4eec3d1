// The credential cache `authCache`: credentials bcrypt accepted, so that a repeated request costs
// one shared-lock lookup instead of a bcrypt check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace auth {

// Accepted credentials, each entry expiring 24 h after it was stored. An entry is found by a
// keyed digest (HMAC-SHA-256 under a random key drawn per cache) of the user name and the password
// bytes bcrypt reads, its first 72: passwords that verify alike share one entry, and neither a
// password nor anything that could be checked against guesses offline without the key is kept.
// At most maxEntries entries; storing a new one into a full cache first evicts the entry that
// expires soonest.
class AuthCache {
 public:
  using Clock = std::function<int64_t()>;  // nanoseconds since the epoch
  static constexpr std::chrono::hours kLifetime{24};
  static constexpr std::chrono::minutes kPurgeInterval{10};
  static constexpr std::size_t kMaxEntries = 10'000;

  // Starts the purge task (every kPurgeInterval) unless startPurge is false (tests). maxEntries
  // below 1 counts as 1.
  explicit AuthCache(Clock clock = {}, bool startPurge = true, std::size_t maxEntries = kMaxEntries);
  ~AuthCache();

  // One shared-lock find after the digest; no allocation.
  bool Contains(std::string_view user, std::string_view password) const;
  void Store(std::string_view user, std::string_view password);
  // Removes every expired entry; returns how many.
  std::size_t Purge();
  std::size_t Size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace auth
