// Tests of the pool's key layout and of decoding item values into Proxy records.
#include "proxy/pool.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "proxy/item_decoder.h"

namespace {

using proxy::DecodeProxy;

// The partition is text, not a number: "01" keeps its zero and an empty one leaves the key ending
// in "pk_". A colon inside the scheme is not escaped either, so "a:b" simply adds another segment
// to the key.
TEST(PoolKeysTest, JoinSchemeAndPartitionTextsUnchanged) {
  EXPECT_EQ(proxy::RotationListKey("socks5", "3"), "proxy:socks5:pk_3");
  EXPECT_EQ(proxy::RotationListKey("https", "01"), "proxy:https:pk_01");
  EXPECT_EQ(proxy::RotationListKey("http", ""), "proxy:http:pk_");
  EXPECT_EQ(proxy::ItemHashKey("socks5"), "proxy:socks5:items");
  EXPECT_EQ(proxy::ItemHashKey("a:b"), "proxy:a:b:items");
}

// One row of the decoding table. The defaults let a row stop early: with just a name and an input
// it expects success and a record of empty strings and zeros. When `error` is set, the test
// returns before it looks at the four fields below it.
struct DecodeCase {
  const char* name;
  std::string in;
  std::string error = {};  // empty: decoding succeeds with the fields below
  std::string http = {};
  std::string https = {};
  int64_t expire = 0;
  int64_t pk = 0;
};

// gtest shows a case by its name rather than by its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// The rows are the parameters, so each DecodeCase runs and is reported as a test of its own.
class DecodeProxyTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeProxyTest, DecodesOrFailsWithAStableText) {
  const DecodeCase& c = GetParam();
  Result<proxy::Proxy> r = DecodeProxy(c.in);
  if (!c.error.empty()) {
    // An ASSERT, because the error text means something only if decoding did fail; going on with a
    // successful result would read an error that is not there.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    return;
  }
  // The mirror of the check above: the values below may be read only from a successful result, and
  // the decoder's own message is printed when it is not one.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().proxies.http, c.http);
  EXPECT_EQ(r.value().proxies.https, c.https);
  EXPECT_EQ(r.value().expire, c.expire);
  EXPECT_EQ(r.value().pk, c.pk);
}

// Common start of the messages for a string found where another type belongs. A row adds the path
// of the member and its type, as in kString + "pk of type int64".
const std::string kString = "json: cannot decode string into field ";

// Fields stand in the order name, input, error, http, https, expire, pk. Members are applied in
// input order and matched without regard to case, so "Expire":3 followed by "expire":4 gives 4. A
// second "proxies" object merges into the first: http "a" and https "b", then http "c", leave "c"
// and "b". A null changes nothing, so "pk":4 then "pk":null stays 4. A type error is kept even if
// a good duplicate follows, but a syntax error later in the text replaces it. The number's own
// text appears in messages for int64 fields, not in those for strings.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeProxyTest,
    testing::Values(
        // Well-formed records.
        DecodeCase{"FullRecord",
                   R"({"proxies":{"http":"http://1.2.3.4:80","https":"http://1.2.3.4:80"},"expire":1700000000,"pk":3})",
                   "", "http://1.2.3.4:80", "http://1.2.3.4:80", 1700000000, 3},
        DecodeCase{"NullIsAZeroRecord", " null\n"}, DecodeCase{"EmptyObjectIsAZeroRecord", "{}"},
        DecodeCase{"Int64Bounds", R"({"expire":9223372036854775807,"pk":-9223372036854775808})", "", "", "", INT64_MAX,
                   INT64_MIN},
        DecodeCase{"NegativeZero", R"({"pk":-0})"},
        // Around the edges of the writer's usual form, which has a short way of its own.
        DecodeCase{"UsualFormInAnyOrder", R"({"pk":-12,"expire":0,"proxies":{"https":"b"}})", "", "", "b", 0, -12},
        DecodeCase{"EighteenAndNineteenDigits", R"({"expire":123456789012345678,"pk":-1234567890123456789})", "", "",
                   "", 123456789012345678, -1234567890123456789},
        DecodeCase{"EmptyProxiesAndStrings", R"({"proxies":{"http":"","https":""},"pk":1})", "", "", "", 0, 1},
        DecodeCase{"BlanksAroundTheUsualForm", " {\"pk\" : 1 ,\"proxies\":{ \"http\":\"a\"}}\n", "", "a", "", 0, 1},
        DecodeCase{"DuplicateHttp", R"({"proxies":{"http":"a","http":"b"}})", "", "b"},
        DecodeCase{"LeadingZeroInMember", R"({"pk":01})", "invalid character '1' after object key:value pair"},
        DecodeCase{"CloseTooMany", R"({"pk":1}})", "invalid character '}' after top-level value"},
        DecodeCase{"UsualOrderThenMore", R"({"proxies":{"http":"a","https":"b"},"expire":1,"pk":2}x)",
                   "invalid character 'x' after top-level value"},
        DecodeCase{"UsualOrderWithLeadingZero", R"({"proxies":{"http":"a","https":"b"},"expire":01,"pk":2})",
                   "invalid character '1' after object key:value pair"},
        DecodeCase{"UnclosedProxies", R"({"proxies":{"http":"a")", "unexpected end of JSON input"},
        DecodeCase{"DeleteByteKept", "{\"proxies\":{\"http\":\"a\x7f\"}}", "", "a\x7f"},
        // Key matching.
        DecodeCase{"KeysWithoutRegardToCase", R"({"EXPIRE":5,"Pk":2,"PROXIES":{"HTTP":"a","hTTpS":"b"}})", "", "a", "b",
                   5, 2},
        DecodeCase{"KelvinSignFoldsToK", "{\"p\xe2\x84\xaa\":7}", "", "", "", 0, 7},
        DecodeCase{"LongSFoldsToS", R"({"proxie\u017f":{"http\u017F":"x"}})", "", "", "x"},
        DecodeCase{"EscapedKey", R"({"\u0070k":5})", "", "", "", 0, 5},
        DecodeCase{"NearMissKeysIgnored", R"({"pk ":1,"expires":2,"proxy":{"http":"a"}})"},
        DecodeCase{"UnknownKeysTakeAnyValue",
                   R"({"x":{"a":[1,{"b":null}],"c":"d"},"y":[true,false,"s",-1.5e300],"expire":9,"z":1e400})", "", "",
                   "", 9},
        DecodeCase{"MembersNestedInUnknownValuesIgnored",
                   R"({"x":{"expire":5,"proxies":{"http":"no"}},"y":[{"pk":1}]})"},
        DecodeCase{"UnknownKeysInsideProxiesIgnored", R"({"proxies":{"socks":"a","http":"b","x":{"http":"c"}}})", "",
                   "b"},
        DecodeCase{"LaterDuplicateWins", R"({"pk":1,"pk":2,"Expire":3,"expire":4})", "", "", "", 4, 2},
        DecodeCase{"DuplicateProxiesMergeMembers", R"({"proxies":{"http":"a","https":"b"},"proxies":{"http":"c"}})", "",
                   "c", "b"},
        DecodeCase{"NullKeepsZero", R"({"expire":null,"pk":null,"proxies":null})"},
        DecodeCase{"NullInsideProxiesKeepsZero", R"({"proxies":{"http":null,"https":"b"}})", "", "", "b"},
        DecodeCase{"LaterNullLeavesTheEarlierValue", R"({"pk":4,"pk":null})", "", "", "", 0, 4},
        // Text of the URLs.
        DecodeCase{"EscapesDecoded", R"({"proxies":{"http":"\u003c\u00e9\ud83d\ude00\n\/"}})", "",
                   "<\xc3\xa9\xf0\x9f\x98\x80\n/"},
        DecodeCase{"InvalidUtf8BytesBecomeReplacementCharacters", "{\"proxies\":{\"http\":\"a\xff\xc0\xafz\"}}", "",
                   "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},
        DecodeCase{"LoneSurrogateEscapesBecomeReplacementCharacters",
                   R"({"proxies":{"http":"a\ud800b\udc00\ud800\u0041","https":"\\ud800"}})", "",
                   "a\xef\xbf\xbd"
                   "b\xef\xbf\xbd\xef\xbf\xbd"
                   "A",
                   "\\ud800"},
        // Syntax errors come first, before any type error.
        DecodeCase{"NotJson", "abc", "invalid character 'a' looking for beginning of value"},
        DecodeCase{"EmptyText", "", "unexpected end of JSON input"},
        DecodeCase{"OnlyBlanks", " \t\r\n", "unexpected end of JSON input"},
        DecodeCase{"Truncated", R"({"expire":1,)", "unexpected end of JSON input"},
        DecodeCase{"TwoValues", "{} {}", "invalid character '{' after top-level value"},
        DecodeCase{"LeadingZero", "01", "invalid character '1' after top-level value"},
        DecodeCase{"TrailingCommaInObject", R"({"expire":"x",})",
                   "invalid character '}' looking for beginning of object key string"},
        DecodeCase{"TrailingCommaInArray", R"({"x":[1,]})", "invalid character ']' looking for beginning of value"},
        DecodeCase{"MissingColon", R"({"pk" 1})", "invalid character '1' after object key"},
        DecodeCase{"MissingComma", R"({"pk":1 "x":2})", "invalid character '\"' after object key:value pair"},
        DecodeCase{"MissingCommaInArray", R"({"x":[true false]})", "invalid character 'f' after array element"},
        DecodeCase{"SingleQuotes", "{'pk':1}", "invalid character '\\'' looking for beginning of object key string"},
        DecodeCase{"Comment", "{/*c*/}", "invalid character '/' looking for beginning of object key string"},
        DecodeCase{"ControlByteInString", "{\"x\":\"a\nb\"}", "invalid character '\\n' in string literal"},
        DecodeCase{"BadEscape", R"({"x":"\q"})", "invalid character 'q' in string escape code"},
        DecodeCase{"BadNumber", R"({"x":1.})", "invalid character '}' in numeric literal"},
        DecodeCase{"BadLiteral", R"({"x":nul})", "invalid character '}' in literal"},
        DecodeCase{"BadTopLevelLiteral", "nulx", "invalid character 'x' in literal"},
        DecodeCase{"BadHexEscape", R"("\u12x4")", "invalid character 'x' in \\u hexadecimal character escape"},
        DecodeCase{"SyntaxErrorAfterTypeError", R"({"pk":"x","expire":})",
                   "invalid character '}' looking for beginning of value"},
        // A top-level value other than an object or null.
        DecodeCase{"TopLevelArray", "[1]", "json: cannot decode array into value of type Proxy"},
        DecodeCase{"TopLevelString", R"("x")", "json: cannot decode string into value of type Proxy"},
        DecodeCase{"TopLevelNumber", "5", "json: cannot decode number into value of type Proxy"},
        DecodeCase{"TopLevelBool", "true", "json: cannot decode bool into value of type Proxy"},
        // Wrong types for members: recorded, decoding goes on, the first one is the result.
        DecodeCase{"StringForExpire", R"({"expire":"5"})", kString + "expire of type int64"},
        DecodeCase{"ObjectForPk", R"({"pk":{"a":1}})", "json: cannot decode object into field pk of type int64"},
        DecodeCase{"ArrayForPk", R"({"pk":[1]})", "json: cannot decode array into field pk of type int64"},
        DecodeCase{"BoolForExpire", R"({"expire":true})", "json: cannot decode bool into field expire of type int64"},
        DecodeCase{"FractionForExpire", R"({"expire":1.0})",
                   "json: cannot decode number 1.0 into field expire of type int64"},
        DecodeCase{"ExponentForPk", R"({"pk":1e3})", "json: cannot decode number 1e3 into field pk of type int64"},
        DecodeCase{"AboveInt64", R"({"expire":9223372036854775808})",
                   "json: cannot decode number 9223372036854775808 into field expire of type int64"},
        DecodeCase{"BelowInt64", R"({"pk":-9223372036854775809})",
                   "json: cannot decode number -9223372036854775809 into field pk of type int64"},
        DecodeCase{"StringForProxies", R"({"proxies":"x"})", kString + "proxies of type Proxies"},
        DecodeCase{"ArrayForProxies", R"({"proxies":[]})",
                   "json: cannot decode array into field proxies of type Proxies"},
        DecodeCase{"NumberForHttp", R"({"proxies":{"http":1}})",
                   "json: cannot decode number into field proxies.http of type string"},
        DecodeCase{"BoolForHttps", R"({"proxies":{"https":false}})",
                   "json: cannot decode bool into field proxies.https of type string"},
        DecodeCase{"ArrayForHttps", R"({"proxies":{"https":["a"]}})",
                   "json: cannot decode array into field proxies.https of type string"},
        DecodeCase{"ObjectForHttp", R"({"proxies":{"http":{"http":"a"}}})",
                   "json: cannot decode object into field proxies.http of type string"},
        DecodeCase{"FirstTypeErrorWins", R"({"pk":"a","proxies":{"http":2},"expire":{}})",
                   kString + "pk of type int64"},
        DecodeCase{"TypeErrorDespiteLaterGoodDuplicate", R"({"pk":"a","pk":5})", kString + "pk of type int64"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeProxyDepthTest, AcceptsTenThousandLevelsAndRefusesMore) {
  // The outer object is one level, so the arrays supply levels - 1: nested(10000) puts 9999
  // brackets inside the record. The deep value sits under an unknown key, which shows that the
  // limit also covers values that are skipped.
  auto nested = [](int levels) {  // levels of nesting, the record itself included
    return R"({"pk":1,"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  Result<proxy::Proxy> ok = DecodeProxy(nested(10000));
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The member before the deep value must survive the skipping of it.
  EXPECT_EQ(ok.value().pk, 1);
  // Just one level more than the accepted text, so the two calls together pin the limit exactly.
  Result<proxy::Proxy> deep = DecodeProxy(nested(10001));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "json: exceeded max depth");
}

}  // namespace

namespace {

// Both a key and a value are made long here, since each has to be put together from its parts
// before it can be matched or stored.
TEST(DecodeProxyLongTextTest, JoinsStringsAndKeysTheParserHandsOverInParts) {
  // The same text twice: `escaped` as it stands in the JSON, `plain` as the UTF-8 that decoding
  // should give.
  std::string escaped, plain;
  for (int i = 0; i < 3000; ++i) {
    // Seven characters of JSON for three bytes of decoded text, so 3000 rounds make 21000
    // characters and 9000 bytes. The x after each escape mixes plain text with decoded text.
    escaped += "\\u00e9x";
    plain += "\xc3\xa9x";
  }
  // The long text is first an unknown key, to be ignored with its value 1, and then the https
  // value with a stray \xff behind it. The pk at the end shows that the decoder is still in step
  // after both.
  Result<proxy::Proxy> r =
      DecodeProxy(R"({")" + escaped + R"(":1,"proxies":{"https":")" + escaped + "\xff" + R"("},"pk":2})");
  ASSERT_TRUE(r.ok()) << r.error();
  // The stray byte must come out as one replacement character at the very end, with nothing lost
  // or doubled where the parts join.
  EXPECT_EQ(r.value().proxies.https, plain + "\xef\xbf\xbd");
  EXPECT_EQ(r.value().pk, 2);
}

TEST(ProxyDecoderTest, ReadsTheUsualFormInPlace) {
  // A named string, because the view read below may point into it and it therefore has to outlive
  // that view.
  const std::string usual =
      R"({"proxies":{"http":"http://1.2.3.4:80","https":"https://1.2.3.4:80"},"expire":9,"pk":2})";
  proxy::ProxyDecoder decoder;
  ASSERT_TRUE(decoder.Decode(usual));
  const proxy::ProxyView v = decoder.Decoded();
  EXPECT_EQ(v.http.data(), usual.data() + usual.find("http://"));
  EXPECT_EQ(v.https, "https://1.2.3.4:80");
  EXPECT_EQ(v.expire, 9);
  EXPECT_EQ(v.pk, 2);
}

// One decoder goes through all the items, and after each its outcome must equal that of
// DecodeProxy on the same text. The items mix successes with failures of several kinds, so that
// leftovers of a value, an error, a nesting level or a half-read string would show in the item
// that follows.
TEST(ProxyDecoderTest, CarriesNothingFromOneItemToTheNext) {
  // Long enough to make the items built from it differ from the short ones in how their strings
  // reach the decoder; the trace below cuts them for the same reason.
  std::string longText(20000, 'a');
  const std::string items[] = {
      R"({"proxies":{"http":"h1","https":"s1"},"expire":5,"pk":3})",
      R"({"pk":7})",
      R"({"pk":1,"proxies":{"http":"a"},"x":})",  // members set before the syntax error
      R"({"expire":"soon","proxies":{"https":"b"}})",
      R"({"proxies":{"http":"\ud800x"},"expire":9})",
      "null",
      R"({"PROXIES":{"HTTPS":"\u00e9"}})",
      R"({"pk":2,"x":[[[)" + longText,  // cut short inside nesting
      R"({"proxies":{"http":")" + longText + R"(\u00e9"}})",
      R"({"proxies":{"http":")" + longText + R"(\u00e9)",  // cut short in a string handed over in parts
      std::string(10001, '['),
      "{}",
  };
  // Running the list in both directions puts each pair of neighbours in both orders. Forwards,
  // {"pk":7} follows a full record and must not keep its expire of 5; backwards, it follows an
  // item that fails.
  for (bool reversed : {false, true}) {
    // Built outside the inner loop on purpose: a decoder per item would have no earlier state to
    // carry over.
    proxy::ProxyDecoder decoder;
    for (std::size_t k = 0; k < std::size(items); ++k) {
      // With twelve items, the reversed run starts at 12 - 1 - 0 = 11, the empty object.
      const std::string& text = items[reversed ? std::size(items) - 1 - k : k];
      Result<proxy::Proxy> fresh = DecodeProxy(text);
      // Names the item in a failure message; 60 bytes are enough, as some items run past 20000.
      SCOPED_TRACE(text.substr(0, 60));
      // Stops on disagreement, so that Error() is read only after a failure and Decoded() only
      // after a success.
      ASSERT_EQ(decoder.Decode(text), fresh.ok());
      if (!fresh.ok()) {
        EXPECT_EQ(decoder.Error(), fresh.error());
        continue;
      }
      // The views are compared before the next Decode call, while the decoder and `text` still
      // hold what this item produced.
      EXPECT_EQ(decoder.Decoded().http, fresh.value().proxies.http);
      EXPECT_EQ(decoder.Decoded().https, fresh.value().proxies.https);
      EXPECT_EQ(decoder.Decoded().expire, fresh.value().expire);
      EXPECT_EQ(decoder.Decoded().pk, fresh.value().pk);
    }
  }
}

}  // namespace
