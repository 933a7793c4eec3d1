// SHA-256 and HMAC-SHA-256, enough to key the credential cache without a crypto library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

using Sha256Digest = std::array<uint8_t, 32>;

// Streaming SHA-256 (FIPS 180-4). A copy carries on independently from the same point, which is
// how HmacSha256 reuses its key's absorbed blocks.
class Sha256 {
 public:
  static constexpr std::size_t kBlockSize = 64;

  Sha256();
  void Update(std::string_view data);
  // The digest of everything passed to Update. The hasher is spent afterwards.
  Sha256Digest Finish();

 private:
  void compress(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, kBlockSize> buffer_{};
  std::size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes passed to Update
};

// HMAC-SHA-256 (RFC 2104) with the key's padded blocks absorbed once at construction, so a short
// message costs its own blocks plus two more. Begin/Finish let a message be fed in pieces.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  Sha256 Begin() const { return inner_; }
  Sha256Digest Finish(Sha256 message) const;
  Sha256Digest operator()(std::string_view message) const;

 private:
  Sha256 inner_;  // after ipad ^ key
  Sha256 outer_;  // after opad ^ key
};
