// bcrypt hash checking: hashes made by other tools verify, and anything that is not a bcrypt hash
// is refused without computing.
#include <gtest/gtest.h>

#include <string>

#include "auth/bcrypt.h"

namespace {

// Made with htpasswd -nbB (2y), Python's bcrypt module (2a, 2b) and crypt(3) (2b), cost 4 or 5.
constexpr const char* kAlice2y = "$2y$04$UiZZjHlTapEZqBl6D.zW0.O0SW/c5UQMTm9Lnj56374WP28OzG3kO";  // open sesame
// The only hash here with cost 5, so the parsing test can tell a cost that was read from an
// assumed 4.
constexpr const char* kCarol2y = "$2y$05$qgCdHmC0iWdcAL7M1XOUEOu96DBPeSsTDj2v28o1L7QteMIEZAM.i";  // pa:ss:word
// This hash and the next are of the same password, "hunter2", under two different version
// prefixes.
constexpr const char* kHunter2a = "$2a$04$U7qW1XroFxsDjeTnHgpcAeM4yIUkYsz4r59sPBJMCOf6YkFXp73Qi";
constexpr const char* kHunter2b = "$2b$04$0/FNy4pJUsL37fDQcsNpj.0rrheUllT2RAW9ajhAr1DFec1nX71WC";
constexpr const char* kLong2b = "$2b$04$08Oh5HbmefeScMRgEcHLu.ViUb0gaoXwnxGLeE/JrVkWu7gYVvpkC";  // 72 bytes + "TAIL"
constexpr const char* kUtf8 = "$2b$04$t548VVq5sz9/XA43EnOoG.brmdbRZ6sY5G7F1MVOUlxc44aBoGGW2";    // pässwörd
constexpr const char* kEmpty = "$2b$04$p7g2W/FOblu9srqZThV/TeUqKob1S2/dZR59ony6nVMY5GWVmdUM2";   // ""
// The salt ends in "u". Its 22 characters of 6 bits hold 132 bits for a 128-bit salt, so the last
// four bits go unused: "u" is 110000 and "v" is 110001, equal in the two bits that count.
constexpr const char* kCryptX = "$2b$04$abcdefghijklmnopqrstuuPp7HPfoAs8I2dCQCQ/fW7zEJv8I8C8e";  // x
// The same salt with non-zero unused low bits in its last character: the salt bytes are equal.
constexpr const char* kCryptXLooseSalt = "$2b$04$abcdefghijklmnopqrstuvPp7HPfoAs8I2dCQCQ/fW7zEJv8I8C8e";

// Seventy digits and two more, exactly the length bcrypt reads. The test asserts this, because the
// rows about byte 72 would mean nothing at another length.
const std::string k72 = std::string("0123456789012345678901234567890123456789012345678901234567890123456789") + "01";

struct CheckCase {
  const char* what;
  // A std::string and not a C string, because some rows have a NUL inside the password or at its
  // end.
  std::string password;
  const char* hash;
  bool want;
};

// NUL bytes are judged by position. Within the first 72 bytes one makes the password wrong, as in
// "hunter2" followed by NUL, while after 72 bytes it is ignored like any other tail.
TEST(CheckPasswordHash, VerifiesHashesFromOtherToolsAndRefusesWrongPasswords) {
  ASSERT_EQ(k72.size(), 72u);
  const CheckCase cases[] = {
      {"htpasswd 2y", "open sesame", kAlice2y, true},
      {"htpasswd 2y, one letter changed", "open sesamE", kAlice2y, false},
      {"htpasswd 2y, empty password", "", kAlice2y, false},
      {"password with colons", "pa:ss:word", kCarol2y, true},
      {"python 2a", "hunter2", kHunter2a, true},
      {"python 2a, wrong", "hunter3", kHunter2a, false},
      {"python 2b", "hunter2", kHunter2b, true},
      {"python 2b, prefix of the password", "hunter", kHunter2b, false},
      {"UTF-8 password", "p\xc3\xa4ssw\xc3\xb6rd", kUtf8, true},
      {"UTF-8 password, ASCII look-alike", "passwoerd", kUtf8, false},
      {"empty password", "", kEmpty, true},
      {"empty password hash, one space", " ", kEmpty, false},
      {"crypt 2b", "x", kCryptX, true},
      {"salt with unused low bits set", "x", kCryptXLooseSalt, true},
      {"only the first 72 bytes count: as hashed", k72 + "TAIL", kLong2b, true},
      {"only the first 72 bytes count: nothing after", k72, kLong2b, true},
      {"only the first 72 bytes count: other tail", k72 + "SOMETHING ELSE", kLong2b, true},
      {"only the first 72 bytes count: NUL after them", k72 + std::string(1, '\0'), kLong2b, true},
      {"71 bytes are not enough", k72.substr(0, 71), kLong2b, false},
      // crypt would stop at the NUL and check "hunter2" alone.
      {"NUL inside the password", std::string("hunter2\0abc", 11), kHunter2b, false},
      {"NUL at the end of the password", std::string("hunter2\0", 8), kHunter2b, false},
  };
  for (const CheckCase& c : cases) {
    EXPECT_EQ(auth::checkPasswordHash(c.password, c.hash), c.want) << c.what;
  }
}

TEST(CheckPasswordHash, ParsesTheHashShape) {
  // The parts are found by position, as nothing separates salt from digest: 7 characters of
  // prefix, 22 of salt and 31 of digest make 60.
  const auto parsed = auth::ParseBcryptHash(kCarol2y);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->cost, 5);
  EXPECT_EQ(parsed->salt, "qgCdHmC0iWdcAL7M1XOUEO");
  EXPECT_EQ(parsed->digest, "u96DBPeSsTDj2v28o1L7QteMIEZAM.i");

  // No minor version: 59 characters.
  const auto bare = auth::ParseBcryptHash("$2$31$qgCdHmC0iWdcAL7M1XOUEOu96DBPeSsTDj2v28o1L7QteMIEZAM.i");
  ASSERT_TRUE(bare);
  // 31 is the highest cost accepted, since 32 is refused below. The hash is only parsed, because
  // checking a password at this cost would take 2^31 rounds.
  EXPECT_EQ(bare->cost, 31);
}

TEST(CheckPasswordHash, RefusesMalformedHashes) {
  const std::string good = kHunter2b;  // "$2b$04$" + salt + digest
  // Drops the 7 characters of "$2b$04$" and leaves the 53 of salt and digest, to be joined to
  // broken prefixes.
  const std::string saltAndDigest = good.substr(7);
  // Many rows are padded or trimmed to keep 60 characters, so a length check alone cannot refuse
  // them. For example "$2b$4$" has 6 characters, and 53 more plus "A" make 60.
  const std::string cases[] = {
      "",
      "hunter2",
      "$2b$04$",
      good.substr(0, 58),
      good.substr(0, 59),  // has a minor version, so one character short
      good + "A",
      "x" + good.substr(1),
      "$3b$04$" + saltAndDigest,
      "$\xff"
      "b$04$" +
          saltAndDigest,
      "$2bb$04$" + saltAndDigest.substr(1),
      "$2b$03$" + saltAndDigest,
      "$2b$32$" + saltAndDigest,
      "$2b$99$" + saltAndDigest,
      "$2b$4a$" + saltAndDigest,
      "$2b$ 4$" + saltAndDigest,
      "$2b$4$" + saltAndDigest + "A",
      "$2b$04x" + saltAndDigest,
      "$2b$04$" + saltAndDigest.substr(0, 5) + "+" + saltAndDigest.substr(6),
      "$2b$04$" + saltAndDigest.substr(0, 5) + std::string(1, '\0') + saltAndDigest.substr(6),
      "$2b$04$" + saltAndDigest.substr(0, 52) + "=",
      "$2b$04$" + saltAndDigest.substr(0, 30) + "$" + saltAndDigest.substr(31),
  };
  for (const std::string& hash : cases) {
    EXPECT_FALSE(auth::ParseBcryptHash(hash)) << hash;
    // "hunter2" is the right password for the hash these rows are built from, so it is the damage
    // to the hash that causes the refusal.
    EXPECT_FALSE(auth::checkPasswordHash("hunter2", hash)) << hash;
  }
}

}  // namespace
