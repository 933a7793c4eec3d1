// The small text helpers: hex digits, ASCII folding, percent-decoding and UTF-8 validity.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/quote.h"

namespace {

TEST(HexValue, ReadsDigitsOfEitherCaseAndRefusesEverythingElse) {
  // A digit's position in this string is its value, which makes find the reference answer for
  // HexValue.
  const std::string digits = "0123456789abcdef";
  // The counter is an int because an eight-bit char could not reach 256 and end the loop. Where
  // char is signed, values from 128 up arrive as negative characters and must be refused too.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    // Only A to F are lowered before the lookup: 'F' becomes 'f' and is found at 15, while 'G'
    // stays as it is, is not found, and so expects -1.
    const auto at = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    EXPECT_EQ(text::HexValue(ch), at == std::string::npos ? -1 : static_cast<int>(at)) << c;
  }
}

TEST(FoldAscii, LowersAsciiLettersOnly) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    // The two ASCII cases lie 32 apart, so 'A' (65) must give 'a' (97). Bytes outside A to Z,
    // those from 128 up included, must come back unchanged.
    EXPECT_EQ(text::FoldAscii(ch), c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : ch) << c;
  }
}

TEST(EqualFoldAscii, IgnoresTheCaseOfAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-TYPE", true},
      {"host", "hosts", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by 32 but are not letters
      {"@", "`", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII
      {"\xe2\x84\xaa", "k", false},     // the Kelvin sign is not an ASCII k
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
  };
  for (const Case& c : cases) EXPECT_EQ(text::EqualFoldAscii(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(PercentDecode, DecodesEscapesWithTheCallersPlusRuleAndRefusesBrokenOnes) {
  struct Case {
    std::string in;
    text::Plus plus;
    bool ok;
    std::string want;
  };
  using enum text::Plus;
  // The plus rule applies to the raw input only: under kSpace, "a%2Bb+c" gives "a+b c", because an
  // escaped plus stays a plus. A percent sign without two hex digits after it makes the whole call
  // fail.
  const Case cases[] = {
      {"", kLiteral, true, ""},
      {"/a/b", kLiteral, true, "/a/b"},
      {"a+b", kLiteral, true, "a+b"},
      {"a+b", kSpace, true, "a b"},
      {"a%2Bb+c", kSpace, true, "a+b c"},
      {"%2f%2F%41%00", kLiteral, true, std::string("//A\0", 4)},
      {"%e2%82%ac", kSpace, true, "\xe2\x82\xac"},
      {"%", kLiteral, false, ""},
      {"a%4", kSpace, false, ""},
      {"%zz", kLiteral, false, ""},
      {"%4g", kSpace, false, ""},
  };
  for (const Case& c : cases) {
    // The old content shows that a successful decode replaces the string rather than appending to
    // it. After a refusal the content is deliberately left unchecked.
    std::string out = "old";
    ASSERT_EQ(text::PercentDecode(c.in, out, c.plus), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

TEST(Utf8, AcceptsExactlyTheWellFormedSequences) {
  struct Case {
    std::string in;
    std::size_t length;  // of the sequence at the front
  };
  // The accepted rows sit at the edges of each length: U+0080, U+07FF, U+0800, U+D7FF, U+E000,
  // U+10000 and U+10FFFF. The refused ones are stray continuation bytes, overlong forms,
  // surrogates, values above U+10FFFF and sequences cut short.
  const Case cases[] = {
      {"\xc2\x80", 2},
      {"\xdf\xbf", 2},
      {"\xe0\xa0\x80", 3},
      {"\xed\x9f\xbf", 3},
      {"\xee\x80\x80", 3},
      {"\xf0\x90\x80\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},
      {"\xef\xbf\xbd", 3},
      {"\x80", 0},
      {"\xc0\xaf", 0},
      {"\xc1\xbf", 0},
      {"\xe0\x9f\xbf", 0},
      {"\xed\xa0\x80", 0},
      {"\xf0\x8f\xbf\xbf", 0},
      {"\xf4\x90\x80\x80", 0},
      {"\xf5\x80\x80\x80", 0},
      {"\xe2\x82", 0},
      {"\xf0\x9f\x98", 0},
      {"\xc3(", 0},
      {"\xff", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::Utf8SequenceLength(c.in, 0), c.length) << testing::PrintToString(c.in);
    // Each accepted row is one sequence and nothing more, so its length equals the string's size.
    // Refused rows have length 0 and are never empty, which makes the expected answer false.
    EXPECT_EQ(text::IsValidUtf8(c.in), c.length == c.in.size()) << testing::PrintToString(c.in);
    // Quoting decodes by the same rule: an invalid lead byte is one rune of its own.
    EXPECT_EQ(DecodeRune(c.in).second, c.length == 0 ? 1 : c.length) << testing::PrintToString(c.in);
    // A negative rune marks a failed decode. U+FFFD, the replacement character, is among the
    // accepted rows, so reading it from the input must stay distinct from an error.
    EXPECT_EQ(DecodeRune(c.in).first < 0, c.length == 0) << testing::PrintToString(c.in);
  }
  EXPECT_TRUE(text::IsValidUtf8(""));
  EXPECT_TRUE(text::IsValidUtf8("plain ascii \x7f"));
  EXPECT_TRUE(text::IsValidUtf8("h\xc3\xa9llo \xe2\x82\xac"));
  // A good beginning does not help: the last sequence lacks its third byte, so the whole string is
  // invalid.
  EXPECT_FALSE(text::IsValidUtf8("h\xc3\xa9llo \xe2\x82"));
  EXPECT_EQ(DecodeRune("\xf4\x8f\xbf\xbf").first, 0x10FFFF);
  // The payload bits join as 0x2000 + 0x80 + 0x2C = 0x20AC.
  EXPECT_EQ(DecodeRune("\xe2\x82\xac").first, 0x20AC);
}

}  // namespace
