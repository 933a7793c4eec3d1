// bcrypt password checking over libxcrypt: the hash shape and the digest comparison.
#include "auth/bcrypt.h"

#include <crypt.h>
#include <string.h>

#include <cstring>
#include <memory>

namespace auth {
namespace {

constexpr std::size_t kMinHashSize = 59;
constexpr std::size_t kSaltSize = 22;
constexpr std::size_t kDigestSize = 31;
constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;
// "$2b$" + two cost digits + "$" + salt.
constexpr std::size_t kSettingSize = 7 + kSaltSize;

bool inBcryptAlphabet(std::string_view s) {
  for (char c : s) {
    const bool ok = c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Runs over every byte whatever the contents, so the time taken does not tell how many leading
// characters of a guess were right.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// crypt_data is about 32 KiB: one per thread that checks passwords, on the heap, so it never sits
// on a coroutine frame or a worker's stack.
crypt_data& threadCryptData() {
  thread_local std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  return *data;
}

}  // namespace

std::optional<BcryptHash> ParseBcryptHash(std::string_view hash) {
  if (hash.size() < kMinHashSize) return std::nullopt;
  if (hash[0] != '$' || static_cast<unsigned char>(hash[1]) > '2') return std::nullopt;
  std::size_t pos = 2;
  if (hash[pos] != '$') ++pos;  // minor version
  if (hash[pos] != '$') return std::nullopt;
  ++pos;
  if (!isDigit(hash[pos]) || !isDigit(hash[pos + 1])) return std::nullopt;
  const int cost = (hash[pos] - '0') * 10 + (hash[pos + 1] - '0');
  if (cost < kMinCost || cost > kMaxCost) return std::nullopt;
  pos += 2;
  if (hash[pos] != '$') return std::nullopt;
  ++pos;
  if (hash.size() - pos != kSaltSize + kDigestSize) return std::nullopt;
  BcryptHash parsed{cost, hash.substr(pos, kSaltSize), hash.substr(pos + kSaltSize)};
  if (!inBcryptAlphabet(parsed.salt) || !inBcryptAlphabet(parsed.digest)) return std::nullopt;
  return parsed;
}

bool checkPasswordHash(std::string_view password, std::string_view hash) {
  const auto parsed = ParseBcryptHash(hash);
  if (!parsed) return false;
  password = password.substr(0, kBcryptPasswordBytes);
  if (password.find('\0') != std::string_view::npos) return false;

  // The minor version only marks which bug fixes the hashing program had; for passwords of at
  // most 72 bytes every variant computes what "2b" computes.
  char setting[kSettingSize + 1];
  setting[0] = '$';
  setting[1] = '2';
  setting[2] = 'b';
  setting[3] = '$';
  setting[4] = static_cast<char>('0' + parsed->cost / 10);
  setting[5] = static_cast<char>('0' + parsed->cost % 10);
  setting[6] = '$';
  std::memcpy(setting + 7, parsed->salt.data(), kSaltSize);
  setting[kSettingSize] = '\0';

  char key[kBcryptPasswordBytes + 1];
  std::memcpy(key, password.data(), password.size());
  key[password.size()] = '\0';

  crypt_data& data = threadCryptData();
  const char* out = crypt_rn(key, setting, &data, sizeof data);
  explicit_bzero(key, sizeof key);
  if (out == nullptr) return false;
  const std::string_view computed(out);
  if (computed.size() != kSettingSize + kDigestSize) return false;
  return constantTimeEqual(computed.substr(kSettingSize), parsed->digest);
}

}  // namespace auth
