// Tests of the JSON text writer: string escaping (including invalid UTF-8), integers, nesting.
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace {

// Checks the JSON writer with fixed cases that spell out the expected bytes, and with generated
// texts compared against slow reference versions written here. RandomTexts supplies the same
// strings to both random tests. The references take sequence lengths from
// text::Utf8SequenceLength, so they show that the writer agrees with that function, while the
// fixed cases pin down what counts as valid.
struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;  // without the surrounding quotes
};

// gtest shows a case by its name rather than by its bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class AppendStringTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(AppendStringTest, WritesTheQuotedEscapedText) {
  std::string out = "x";  // appends, never replaces
  json::AppendString(out, GetParam().in);
  EXPECT_EQ(out, "x\"" + GetParam().out + "\"");
}

using namespace std::string_literals;

// Each invalid byte gets its own replacement, not each broken sequence: E2 82 at the end of a text
// gives two. In C3 C3 A9 only the first byte is replaced, because the next two form a valid
// character. Literals such as "a\xff" "b" are split because the hex escape would otherwise take in
// the "b". The case names become test names, so keep them unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendStringTest,
    testing::Values(EscapeCase{"Empty", "", ""},
                    EscapeCase{"PlainAscii", "socks5://1.2.3.4:1080", "socks5://1.2.3.4:1080"},
                    EscapeCase{"QuoteAndBackslash", R"(a"b\c)", R"(a\"b\\c)"},
                    EscapeCase{"ShortEscapes", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
                    EscapeCase{"OtherControlsAsLowerHex", "\x00\x01\x0b\x1f"s, R"(\u0000\u0001\u000b\u001f)"},
                    EscapeCase{"HtmlSensitive", "<a>&b", R"(\u003ca\u003e\u0026b)"},
                    EscapeCase{"DelUnescaped", "\x7f", "\x7f"},
                    EscapeCase{"ValidMultiByteUnescaped", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                               "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
                    EscapeCase{"ReplacementCharacterItselfUnescaped", "\xef\xbf\xbd", "\xef\xbf\xbd"},
                    EscapeCase{"LineAndParagraphSeparators",
                               "a\xe2\x80\xa8"
                               "b\xe2\x80\xa9",
                               R"(a\u2028b\u2029)"},
                    EscapeCase{"NeighbourOfSeparatorsUnescaped", "\xe2\x80\xaa", "\xe2\x80\xaa"},
                    EscapeCase{"LoneHighByte",
                               "a\xff"
                               "b",
                               R"(a\ufffdb)"},
                    EscapeCase{"LoneContinuationByte", "\x80", R"(\ufffd)"},
                    EscapeCase{"OverlongTwoByte", "\xc0\xaf", R"(\ufffd\ufffd)"},
                    EscapeCase{"OverlongC1", "\xc1\xbf", R"(\ufffd\ufffd)"},
                    EscapeCase{"OverlongThreeByte", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
                    EscapeCase{"OverlongFourByte", "\xf0\x80\x80\xaf", R"(\ufffd\ufffd\ufffd\ufffd)"},
                    EscapeCase{"EncodedSurrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
                    EscapeCase{"AboveMaxCodePoint", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
                    EscapeCase{"LeadByteF5", "\xf5\x80", R"(\ufffd\ufffd)"},
                    EscapeCase{"TruncatedAtEnd", "a\xe2\x82", R"(a\ufffd\ufffd)"},
                    EscapeCase{"TruncatedBeforeAscii", "\xf0\x9f\x98<", R"(\ufffd\ufffd\ufffd\u003c)"},
                    EscapeCase{"ValidAfterInvalid", "\xc3\xc3\xa9", "\\ufffd\xc3\xa9"}),
    [](const auto& info) { return std::string(info.param.name); });

// The escaping rules one byte at a time, to hold the writer's block scanning against.
std::string EscapeByteByByte(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The index moves inside the body, since a step takes one byte or a whole sequence.
  for (std::size_t i = 0; i < s.size();) {
    // Plain char may be signed, and then no byte would compare as 0x80 or more.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = text::Utf8SequenceLength(s, i);
      // Zero means that no valid sequence starts here. Skipping a single byte lets the next one be
      // judged afresh, so a good character after a bad byte survives.
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (s.substr(i, n) == "\xe2\x80\xa8" || s.substr(i, n) == "\xe2\x80\xa9") {
        // All three bytes have matched by now, so index i + 2 is within the text, and only the
        // last byte tells the two separators apart.
        out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Mostly plain text with now and then a byte or sequence that needs care, at every offset
// and length around the 16-byte blocks.
std::vector<std::string> RandomTexts() {
  // Neighbouring pieces can combine: E2 82 followed by 80 is a valid three-byte character, though
  // each piece alone is invalid. The expected text therefore has to be worked out from the whole
  // string. The NUL piece needs its explicit length, or it would be empty.
  static const std::string_view kPieces[] = {"\"",
                                             "\\",
                                             "<",
                                             ">",
                                             "&",
                                             "\n",
                                             std::string_view("\0", 1),
                                             "\x1f",
                                             "\x7f",
                                             "\xc3\xa9",
                                             "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80",
                                             "\xe2\x80\xa8",
                                             "\xe2\x80\xa9",
                                             "\x80",
                                             "\xff",
                                             "\xc0\xaf",
                                             "\xe2\x82",
                                             "\xed\xa0\x80"};
  // The fixed seed, with plain remainders instead of library distributions, gives the same texts
  // on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  std::vector<std::string> texts;
  for (int k = 0; k < 20000; ++k) {
    // Lengths from 0 to 69 take in the empty text and more than four 16-byte blocks, with the ends
    // falling at each position within a block.
    std::size_t length = rng() % 70;
    // Ranges from 1 to 40. At 1 the test below is true each time and the text consists of pieces
    // alone, while higher values leave long plain runs.
    unsigned rarity = 1 + rng() % 40;  // one piece in about `rarity` bytes
    std::string s;
    // A multi-byte piece is added whole, so a text can end up to three bytes past the chosen
    // length.
    while (s.size() < length) {
      if (rng() % rarity == 0) {
        s += kPieces[rng() % std::size(kPieces)];
      } else {
        // Space plus 0 to 94 covers printable ASCII, from 0x20 to 0x7E. Quotes, backslashes and
        // the HTML-sensitive characters can turn up here as well.
        s += static_cast<char>(' ' + rng() % 95);
      }
    }
    texts.push_back(std::move(s));
  }
  return texts;
}

TEST(AppendStringRandomTest, MatchesAByteByByteEscaper) {
  for (const std::string& s : RandomTexts()) {
    std::string out;
    json::AppendString(out, s);
    // ASSERT stops at the first difference, since one fault could otherwise report thousands of
    // texts. PrintToString makes the control and invalid bytes readable.
    ASSERT_EQ(out, EscapeByteByByte(s)) << testing::PrintToString(s);
  }
}

// Unlike AppendString, this adds no quotes and escapes nothing: ASCII, control characters
// included, passes through unchanged.
TEST(AppendValidUtf8RandomTest, ReplacesExactlyTheBytesOutsideValidSequences) {
  for (const std::string& s : RandomTexts()) {
    std::string want;
    for (std::size_t i = 0; i < s.size();) {
      if (static_cast<unsigned char>(s[i]) < 0x80) {
        want += s[i++];
      } else if (std::size_t n = text::Utf8SequenceLength(s, i)) {
        want.append(s, i, n);
        i += n;
      } else {
        want += "\xef\xbf\xbd";
        ++i;
      }
    }
    std::string out = "x";
    json::AppendValidUtf8(out, s);
    ASSERT_EQ(out, "x" + want) << testing::PrintToString(s);
  }
}

// The smallest value is the delicate one: its magnitude, 9223372036854775808, does not fit in an
// int64_t, so negating it before writing the digits would overflow.
TEST(AppendIntTest, WritesPlainDecimal) {
  struct {
    int64_t v;
    const char* text;
  } cases[] = {{0, "0"},
               {-1, "-1"},
               {1700000000, "1700000000"},
               {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
               {std::numeric_limits<int64_t>::min(), "-9223372036854775808"}};
  for (const auto& c : cases) {
    std::string out;
    json::AppendInt(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

TEST(WriterTest, PlacesCommasAndColonsThroughNesting) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // After an inner container closes, the writer must still know that the outer array has elements:
  // the comma between {} and [] depends on it. Empty containers must not leave a comma behind for
  // the closing bracket.
  w.Key("a").BeginArray().Int(1).String("x").BeginObject().EndObject().BeginArray().EndArray().EndArray();
  // Raw text is copied without escaping but counts as a value, so the next key still gets its
  // comma.
  w.Key("b").Raw(R"({"k":null})");
  w.Key("<").Int(-2);
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[1,"x",{},[]],"b":{"k":null},"\u003c":-2})");
}

}  // namespace
