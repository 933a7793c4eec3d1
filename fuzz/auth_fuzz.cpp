// Fuzz target for the outside input of the authentication stage: the base64 credential text and
// the bcrypt hash shape (hashes come from the configuration file).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/base64.h"
#include "auth/bcrypt.h"

namespace {

std::string encode(std::string_view raw) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    const uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (const std::size_t left = raw.size() - i; left > 0) {
    uint32_t v = uint8_t(raw[i]) << 16;
    if (left == 2) v |= uint8_t(raw[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Arbitrary text: never more than three bytes out per four characters in.
  const auto decoded = auth::DecodeBase64(input);
  if (decoded) check(decoded->size() <= input.size() / 4 * 3);
  // Decoding into a reused buffer that already holds text agrees with decoding afresh.
  std::string reused = "left over";
  check(auth::DecodeBase64Into(input, reused) == decoded.has_value());
  if (decoded) check(reused == *decoded);

  // Any bytes survive encoding, with line breaks anywhere, unchanged.
  std::string encoded = encode(input);
  check(auth::DecodeBase64(encoded) == std::string(input));
  if (!encoded.empty()) {
    encoded.insert(size % encoded.size(), "\r\n");
    check(auth::DecodeBase64(encoded) == std::string(input));
  }

  // The input as a hash: a parsed hash has every part in range and inside the text.
  if (const auto parsed = auth::ParseBcryptHash(input)) {
    check(parsed->cost >= 4 && parsed->cost <= 31);
    check(parsed->salt.size() == 22 && parsed->digest.size() == 31);
    check(parsed->digest.data() + parsed->digest.size() == input.data() + input.size());
  }

  // Now and then a well-formed cheap hash built from the input, checked with the input as the
  // password (bcrypt at cost 4 costs about a millisecond, so not on every run).
  if (size > 0 && data[0] == 'B') {
    constexpr std::string_view kBcryptAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string hash = "$2b$04$";
    for (std::size_t i = 0; i < 53; ++i) hash += kBcryptAlphabet[i < size ? data[i] % 64 : 0];
    check(auth::ParseBcryptHash(hash).has_value());
    auth::checkPasswordHash(input, hash);
  }
  return 0;
}
