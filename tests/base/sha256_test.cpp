// SHA-256 and HMAC-SHA-256 against published answers, around block boundaries, and fed in pieces.
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(const Sha256Digest& digest) {
  std::string out;
  char two[3];
  for (uint8_t byte : digest) {
    std::snprintf(two, sizeof two, "%02x", byte);
    out += two;
  }
  return out;
}

std::string sha256(const std::string& data) {
  Sha256 hasher;
  hasher.Update(data);
  return hex(hasher.Finish());
}

// Padding adds one marker byte and an eight-byte length. 55 + 9 is exactly one 64-byte block,
// while 56 + 9 needs a second. Likewise 119 + 9 fills two blocks and 120 + 9 needs a third.
TEST(Sha256, MatchesPublishedDigestsAcrossThePaddingBoundaries) {
  struct Row {
    std::string data;
    const char* digest;
  };
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Lengths where the length field just fits, just does not, and whole blocks.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Row& row : rows) EXPECT_EQ(sha256(row.data), row.digest) << row.data.size() << " bytes";
}

TEST(Sha256, GivesTheSameDigestWhereverTheInputIsSplit) {
  std::string data;
  for (int i = 0; i < 200; ++i) data += static_cast<char>(i * 7);
  const std::string whole = sha256(data);
  for (std::size_t first = 0; first <= data.size(); ++first) {
    for (std::size_t second : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}}) {
      second = std::min(second, data.size() - first);
      Sha256 hasher;
      hasher.Update(std::string_view(data).substr(0, first));
      hasher.Update(std::string_view(data).substr(first, second));
      hasher.Update(std::string_view(data).substr(first + second));
      ASSERT_EQ(hex(hasher.Finish()), whole) << first << "+" << second;
    }
  }
}

TEST(HmacSha256, MatchesPublishedDigestsForShortBlockSizedAndLongKeys) {
  struct Row {
    std::string key;
    std::string message;
    const char* digest;
  };
  const Row rows[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(64, 'k'), "exactly one block of key",
       "baa93ea4ccc7062ed6870c5e7937dbd35ad7791df4e29df9addeb429ff491acf"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Row& row : rows) {
    const HmacSha256 mac(row.key);
    EXPECT_EQ(hex(mac(row.message)), row.digest) << row.message;
    // The same message fed in two pieces, twice from one instance: the key's state is reused, not used up.
    for (int round = 0; round < 2; ++round) {
      Sha256 message = mac.Begin();
      message.Update(std::string_view(row.message).substr(0, 3));
      message.Update(std::string_view(row.message).substr(3));
      EXPECT_EQ(hex(mac.Finish(message)), row.digest) << row.message << " in pieces";
    }
  }
}

}  // namespace
