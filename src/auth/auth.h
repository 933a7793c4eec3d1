// Access control: the credential table `users`, the credential cache `authCache`,
// checkPasswordHash and the basicAuthMiddleware stage.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <boost/asio/thread_pool.hpp>

#include "auth/base64.h"
#include "auth/bcrypt.h"
#include "base/result.h"
#include "http/context.h"
#include "settings/settings.h"

namespace auth {

// User name (case kept) to bcrypt hash.
using Users = std::unordered_map<std::string, std::string>;

// Fills the table from auth.users. Missing (or null) gives an empty table. A broken table stops
// start-up: auth.users that is not a mapping, an empty user name, or a hash that is not text
// (numbers, booleans, null, mappings and lists are not).
Result<Users> LoadUsers(const Settings& settings);

// checkPasswordHash: see bcrypt.h.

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

// The stage: Authorization header -> Basic credentials -> cache or table + bcrypt. bcrypt runs on
// bcryptPool, never on the I/O thread. Failures: 401, WWW-Authenticate, HandleError.
http::Stage basicAuthMiddleware(const Users& users, AuthCache& authCache, boost::asio::thread_pool& bcryptPool);

// DecodeBase64: see base64.h.

}  // namespace auth
