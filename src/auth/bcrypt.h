// bcrypt password checking over libxcrypt: the hash shape and the digest comparison.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace auth {

// bcrypt reads at most this many bytes of a password; whatever follows makes no difference.
inline constexpr std::size_t kBcryptPasswordBytes = 72;

// The parts of a bcrypt modular-crypt hash: "$", a major version byte not above '2', an optional
// one-byte minor version, "$", a two-digit cost 4..31, "$", a 22-character salt and a
// 31-character digest, both in the bcrypt alphabet. Views into the parsed text.
struct BcryptHash {
  int cost = 0;
  std::string_view salt;
  std::string_view digest;
};

std::optional<BcryptHash> ParseBcryptHash(std::string_view hash);

// True when bcrypt, with the cost and salt of hash, turns password (first 72 bytes) into the
// digest of hash; false for a mismatch and for a hash that does not parse. Every version verifies
// as "2b". A password holding a NUL byte within its first 72 bytes never verifies: the underlying
// crypt takes a C string and would silently check a shorter password.
bool checkPasswordHash(std::string_view password, std::string_view hash);

}  // namespace auth
