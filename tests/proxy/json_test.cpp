// Tests of the JSON text writer: string escaping (including invalid UTF-8), integers, nesting.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "json.h"

namespace {

// One row of the escaping table: the test appends `in` to a buffer and compares the result with
// `out`, and the lambda closing the suite turns `name` into the test's suffix. gtest wants these
// names unique and made of letters, digits and underscores.
struct EscapeCase {
  const char* name;
  // A std::string rather than a char pointer, so that the row starting with a NUL byte keeps all
  // four of its bytes.
  std::string in;
  std::string out;  // without the surrounding quotes
};

class AppendStringTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(AppendStringTest, WritesTheQuotedEscapedText) {
  std::string out = "x";  // appends, never replaces
  json::AppendString(out, GetParam().in);
  // Comparing the whole buffer checks the old text and both quotes too: for the empty input it
  // must read x"".
  EXPECT_EQ(out, "x\"" + GetParam().out + "\"");
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendStringTest,
    testing::Values(
        EscapeCase{"Empty", "", ""},
        EscapeCase{"PlainAscii", "socks5://1.2.3.4:1080", "socks5://1.2.3.4:1080"},
        EscapeCase{"QuoteAndBackslash", R"(a"b\c)", R"(a\"b\\c)"},
        EscapeCase{"ShortEscapes", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
        EscapeCase{"OtherControlsAsLowerHex", "\x00\x01\x0b\x1f"s, R"(\u0000\u0001\u000b\u001f)"},
        EscapeCase{"HtmlSensitive", "<a>&b", R"(\u003ca\u003e\u0026b)"},
        EscapeCase{"DelUnescaped", "\x7f", "\x7f"},
        EscapeCase{"ValidMultiByteUnescaped", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        EscapeCase{"ReplacementCharacterItselfUnescaped", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        EscapeCase{"LineAndParagraphSeparators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"(a\u2028b\u2029)"},
        EscapeCase{"NeighbourOfSeparatorsUnescaped", "\xe2\x80\xaa", "\xe2\x80\xaa"},
        EscapeCase{"LoneHighByte", "a\xff" "b", R"(a\ufffdb)"},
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

// The lowest int64_t has no positive counterpart in that type, so its row catches code that
// negates before writing digits.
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
  // Commas belong between siblings and not after an opening bracket, and the empty object and
  // array must count as elements of their own.
  w.Key("a").BeginArray().Int(1).String("x").BeginObject().EndObject().BeginArray().EndArray().EndArray();
  w.Key("b").Raw(R"({"k":null})");
  // The comma before this key shows that Raw counts as the value of "b"; the key itself is escaped
  // as strings are.
  w.Key("<").Int(-2);
  w.EndObject();
  // Read with no finishing call after EndObject, so the text must be complete by then.
  EXPECT_EQ(out, R"({"a":[1,"x",{},[]],"b":{"k":null},"\u003c":-2})");
}

}  // namespace
