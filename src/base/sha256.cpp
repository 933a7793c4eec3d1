// SHA-256 and HMAC-SHA-256, enough to key the credential cache without a crypto library.
#include "base/sha256.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// Computes SHA-256 digests and HMAC tags over data supplied in pieces. Update passes whole blocks
// to compress, which folds them into state_, and holds the remainder in buffer_; Sha256::Finish
// pads through Update itself, then writes the state out big-endian. HmacSha256 keeps two hashers
// that have already taken in the padded key and works on copies of them, so one key object serves
// many messages.
constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<uint32_t, 8> kInitial = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr uint8_t kInnerPad = 0x36;
constexpr uint8_t kOuterPad = 0x5c;

uint32_t loadBigEndian(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

std::string_view asText(const uint8_t* data, std::size_t size) { return {reinterpret_cast<const char*>(data), size}; }

}  // namespace

Sha256::Sha256() : state_(kInitial) {}

void Sha256::compress(const uint8_t* block) {
  std::array<uint32_t, 64> w;
  for (int i = 0; i < 16; ++i) w[i] = loadBigEndian(block + 4 * i);
  // Each later word depends on words 2 to 16 places back, so the schedule must be filled in
  // ascending order.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 =
        h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The registers move from h down to a so that each is copied before it is overwritten; e needs
    // the old d, and a comes last.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the previous state, modulo 2^32, chains this block to those before it, so blocks
  // must arrive in order.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

void Sha256::Update(std::string_view data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  std::size_t left = data.size();
  length_ += left;
  // A partial block is topped up first. With 60 bytes held and 10 arriving, 4 complete the block
  // and 6 are left for the buffer.
  if (buffered_ > 0) {
    const std::size_t take = std::min(left, kBlockSize - buffered_);
    std::memcpy(buffer_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    left -= take;
    // Still short of a block: falling through would compress incomplete data.
    if (buffered_ < kBlockSize) return;
    compress(buffer_.data());
    buffered_ = 0;
  }
  // Whole blocks are compressed straight from the caller's memory, without passing through
  // buffer_.
  for (; left >= kBlockSize; p += kBlockSize, left -= kBlockSize) compress(p);
  if (left > 0) std::memcpy(buffer_.data(), p, left);
  buffered_ = left;
}

Sha256Digest Sha256::Finish() {
  // Taken before the padding goes through Update, which adds to length_.
  const uint64_t bits = length_ * 8;
  // 0x80, zeros up to 8 bytes short of a block boundary, then the length in bits, big-endian.
  std::array<uint8_t, kBlockSize + 8> tail{};
  tail[0] = 0x80;
  // The second kBlockSize keeps the unsigned subtraction from wrapping. With 3 bytes held, 116 %
  // 64 gives 52 zeros and 3 + 1 + 52 + 8 fills one block; with 60 held, 59 zeros fill two.
  const std::size_t zeros = (kBlockSize + kBlockSize - 8 - 1 - buffered_) % kBlockSize;
  for (int i = 0; i < 8; ++i) tail[1 + zeros + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Update(asText(tail.data(), 1 + zeros + 8));

  Sha256Digest out;
  for (std::size_t i = 0; i < state_.size(); ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
  }
  return out;
}

HmacSha256::HmacSha256(std::string_view key) {
  std::array<uint8_t, Sha256::kBlockSize> block{};
  // A key of exactly 64 bytes is used as it is; a longer one is replaced by its 32-byte digest,
  // and zeros fill the rest of the block.
  if (key.size() > block.size()) {
    Sha256 shortened;
    shortened.Update(key);
    const Sha256Digest digest = shortened.Finish();
    std::copy(digest.begin(), digest.end(), block.begin());
  } else {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<uint8_t, Sha256::kBlockSize> pad;
  for (std::size_t i = 0; i < block.size(); ++i) pad[i] = block[i] ^ kInnerPad;
  // The pad is one full block, so it is compressed at once and copies of inner_ start with nothing
  // buffered.
  inner_.Update(asText(pad.data(), pad.size()));
  for (std::size_t i = 0; i < block.size(); ++i) pad[i] = block[i] ^ kOuterPad;
  outer_.Update(asText(pad.data(), pad.size()));
}

// The message must have started from Begin of this same object, or the inner key block is missing.
// It is taken by value, so the caller's hasher stays usable.
Sha256Digest HmacSha256::Finish(Sha256 message) const {
  const Sha256Digest innerDigest = message.Finish();
  Sha256 outer = outer_;
  outer.Update(asText(innerDigest.data(), innerDigest.size()));
  return outer.Finish();
}

Sha256Digest HmacSha256::operator()(std::string_view message) const {
  Sha256 inner = Begin();
  inner.Update(message);
  return Finish(inner);
}
