// Unit tests of the RESP layer from byte strings: command encoding, the reply reader, conversions, quoting.
#include "redis/resp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>

#include "show_reply.h"

namespace {

using redis::resp::Reader;
using redis::resp::Reply;
using redis::resp::ReplyType;
using resptest::Show;

// The one reply in input, fed whole: its picture, or "!" and the error text.
std::string ParseWhole(const std::string& input) {
  Reader reader;
  reader.Feed(input.data(), input.size());
  // Next runs once, so bytes behind the first reply go unseen here. Each outcome becomes text,
  // which lets one string comparison cover a reply, an error and a reply cut short.
  switch (reader.Next()) {
    case Reader::Status::kReply:
      return Show(reader.Reply());
    case Reader::Status::kMalformed:
      return "!" + reader.Error();
    case Reader::Status::kIncomplete:
      return "incomplete";
  }
  return "?";
}

// The buffer starts as "prev" to show that earlier content stays in front. Lengths count bytes:
// "a\r\nb" is 4 although it holds a line end, "proxy:socks5:pk_0" is 17. The empty argument still
// counts towards *4 and is sent as $0 with an empty body.
TEST(RespCommand, IsAnArrayOfBinarySafeBulkStringsAppendedToTheBuffer) {
  std::string out = "prev";
  redis::resp::AppendCommand(out, {"brpoplpush", "proxy:socks5:pk_0", "", "a\r\nb"});
  EXPECT_EQ(out, "prev*4\r\n$10\r\nbrpoplpush\r\n$17\r\nproxy:socks5:pk_0\r\n$0\r\n\r\n$4\r\na\r\nb\r\n");
}

// The name also becomes part of the gtest name, with everything but letters and digits turned into
// underscores, so names must still differ after that change.
struct ReplyCase {
  const char* name;
  std::string input;
  std::string want;  // Show() of the reply, or "!" + the error text
};

// gtest shows a case by its name rather than by its bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Errors quote the offending line, not the whole input: a bad item inside an array shows its own
// line, and a bulk with a wrong ending shows its "$3" header. The last row nests nine arrays and
// is refused at a "*1" header, before the integer inside counts.
const ReplyCase kReplyCases[] = {
    {"bulk", "$3\r\nabc\r\n", "$abc"},
    {"empty bulk", "$0\r\n\r\n", "$"},
    {"bulk holding CRLF", "$4\r\na\r\nb\r\n", "$a\r\nb"},
    {"nil bulk", "$-1\r\n", "nil"},
    {"nil array", "*-1\r\n", "nil"},
    {"status", "+OK\r\n", "+OK"},
    {"error", "-WRONGTYPE Operation against a key\r\n", "-WRONGTYPE Operation against a key"},
    {"integer", ":-42\r\n", ":-42"},
    {"empty array", "*0\r\n", "[]"},
    {"array of bulks", "*2\r\n$1\r\na\r\n$2\r\nbc\r\n", "[$a,$bc]"},
    {"nested mixed array", "*4\r\n*2\r\n:1\r\n$-1\r\n+x\r\n*0\r\n-E r\r\n", "[[:1,nil],+x,[],-E r]"},
    {"unknown type byte", "x\r\n", "!redis: invalid reply: \"x\""},
    {"control type byte", "\x01zz\r\n", "!redis: invalid reply: \"\\x01zz\""},
    {"bad integer", ":12a\r\n", "!redis: invalid reply: \":12a\""},
    {"bad bulk length", "$abc\r\n", "!redis: invalid reply: \"$abc\""},
    {"negative bulk length", "$-5\r\n", "!redis: invalid reply: \"$-5\""},
    {"bulk not ended by CRLF", "$3\r\nabcXY", "!redis: invalid reply: \"$3\""},
    {"bad array length", "*-2\r\n", "!redis: invalid reply: \"*-2\""},
    {"bad item inside an array", "*3\r\n$1\r\na\r\n:7\r\n?oops\r\n", "!redis: invalid reply: \"?oops\""},
    {"bad item after a nil inside an array", "*2\r\n$-1\r\n!\r\n", "!redis: invalid reply: \"!\""},
    {"nesting too deep", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n",
     "!redis: invalid reply: \"*1\""},
};

class RespReplyTable : public testing::TestWithParam<ReplyCase> {};

TEST_P(RespReplyTable, ParsesFedWhole) { EXPECT_EQ(ParseWhole(GetParam().input), GetParam().want); }

// Checks that the result does not depend on how the network splits the bytes: Next is asked after
// each byte and has to answer kIncomplete until it can decide.
TEST_P(RespReplyTable, ParsesTheSameFedByteByByteAndWaitsForTheRest) {
  const ReplyCase& c = GetParam();
  Reader reader;
  for (std::size_t i = 0; i < c.input.size(); ++i) {
    reader.Feed(&c.input[i], 1);
    const Reader::Status status = reader.Next();
    if (status == Reader::Status::kIncomplete) continue;
    if (status == Reader::Status::kMalformed) {
      // Fed bytewise, a bad type byte shows before the rest of its line has arrived.
      ASSERT_EQ(c.want.rfind("!redis: invalid reply: ", 0), 0u) << reader.Error();
      // rfind with position 0 is a starts-with test. Only the prefix is compared because the
      // quoted part may be shorter than in the table: "?oops" can already fail at "?".
      EXPECT_EQ(reader.Error().rfind("redis: invalid reply: ", 0), 0u);
      return;
    }
    // A reply must appear exactly on the last byte: "+OK\r\n" has 5 bytes, so it completes at i =
    // 4. Malformed input may stop earlier, which is why that branch skips this check.
    ASSERT_EQ(i + 1, c.input.size()) << "a reply before its last byte";
    EXPECT_EQ(Show(reader.Reply()), c.want);
    EXPECT_FALSE(reader.HasBuffered());
    return;
  }
  FAIL() << "never complete";
}

// gtest accepts only letters, digits and underscores in these names, so "nil bulk" becomes
// "nil_bulk".
INSTANTIATE_TEST_SUITE_P(Cases, RespReplyTable, testing::ValuesIn(kReplyCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    // The cast matters because isalnum is undefined for a negative char other than EOF.
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

TEST(RespReader, YieldsRepliesInOrderAndKeepsBytesOfTheNext) {
  Reader reader;
  // Two whole replies and the start of a third. ":5" has no line end yet, so more digits could
  // follow and the reader must wait.
  const std::string input = "+OK\r\n*1\r\n$1\r\nz\r\n:5";
  reader.Feed(input.data(), input.size());
  ASSERT_EQ(reader.Next(), Reader::Status::kReply);
  EXPECT_EQ(Show(reader.Reply()), "+OK");
  ASSERT_EQ(reader.Next(), Reader::Status::kReply);
  EXPECT_EQ(Show(reader.Reply()), "[$z]");
  EXPECT_EQ(reader.Next(), Reader::Status::kIncomplete);
  EXPECT_TRUE(reader.HasBuffered());
  reader.Feed("\r\n", 2);
  ASSERT_EQ(reader.Next(), Reader::Status::kReply);
  EXPECT_EQ(Show(reader.Reply()), ":5");
  EXPECT_FALSE(reader.HasBuffered());
}

TEST(RespReader, StartsOverAfterMalformedInput) {
  Reader reader;
  // The length of 22 covers the array header, its good first item, the bad line and "+NEXT" behind
  // it.
  reader.Feed("*2\r\n$1\r\na\r\n%bad\r\n+NEXT", 22);
  ASSERT_EQ(reader.Next(), Reader::Status::kMalformed);
  EXPECT_EQ(reader.Error(), "redis: invalid reply: \"%bad\"");
  // The error drops everything buffered, "+NEXT" included, since after a bad line there is no
  // telling where the next reply begins.
  EXPECT_FALSE(reader.HasBuffered());
  // The half-read array must be forgotten too, otherwise this bulk would be taken as its second
  // item.
  reader.Feed("$2\r\nok\r\n", 8);
  ASSERT_EQ(reader.Next(), Reader::Status::kReply);
  EXPECT_EQ(Show(reader.Reply()), "$ok");
}

TEST(RespReader, ReusesItsReplyWithoutLeftoversOfTheLastOne) {
  Reader reader;
  // An array of two, a bulk, then an array of one. Old elements or text left in the reused reply
  // would show up in the later pictures, for instance as "[:1,$b]".
  const std::string input = "*2\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n*1\r\n:1\r\n";
  reader.Feed(input.data(), input.size());
  ASSERT_EQ(reader.Next(), Reader::Status::kReply);
  EXPECT_EQ(Show(reader.Reply()), "[$a,$b]");
  ASSERT_EQ(reader.Next(), Reader::Status::kReply);
  EXPECT_EQ(Show(reader.Reply()), "$c");
  ASSERT_EQ(reader.Next(), Reader::Status::kReply);
  EXPECT_EQ(Show(reader.Reply()), "[:1]");
}

// The limit includes the type byte: "?" and 99 of the 300 letters make 100 characters.
TEST(RespReader, QuotesAtMostAHundredCharactersOfAnOffendingLine) {
  EXPECT_EQ(ParseWhole("?" + std::string(300, 'a') + "\r\n"),
            "!redis: invalid reply: \"?" + std::string(99, 'a') + "\"");
}

// The reply in input fed in pieces of piece bytes (the last one shorter), with Next after each:
// its picture, or "!" and the error text, or "incomplete".
std::string ParseInPieces(const std::string& input, std::size_t piece, bool packArrays = false) {
  Reader reader;
  reader.PackArrays(packArrays);
  for (std::size_t at = 0; at < input.size(); at += piece) {
    reader.Feed(input.data() + at, std::min(piece, input.size() - at));
    switch (reader.Next()) {
      case Reader::Status::kReply:
        if (at + piece < input.size()) return "reply before its last byte";
        if (reader.HasBuffered()) return "bytes left over";
        return reader.Reply().type == ReplyType::kArray ? "array of " + std::to_string(reader.Reply().elements.size())
                                                        : Show(reader.Reply()).substr(0, 20);
      case Reader::Status::kMalformed:
        return "!" + reader.Error();
      case Reader::Status::kIncomplete:
        break;
    }
  }
  return "incomplete";
}

constexpr std::size_t kMiB = 1 << 20;

TEST(RespReaderBounds, RefusesAReplyOverItsBoundsAsSoonAsItsLineSaysSo) {
  using redis::resp::kMaxReplyBytes;
  using redis::resp::kMaxReplyElements;
  const std::string half = "$" + std::to_string(32 * kMiB) + "\r\n" + std::string(32 * kMiB, 'x') + "\r\n";
  std::string unannounced = "*1000000\r\n";
  while (unannounced.size() <= kMaxReplyBytes) unannounced += "+" + std::string(60000, 'a') + "\r\n";
  unannounced.resize(unannounced.size() - 2);  // the line that crosses the bound, unfinished
  const struct {
    const char* name;
    std::string input;  // ends where the bound is crossed: nothing after it is needed
    std::string want;
  } cases[] = {
      {"a string of 4 GB", "$4000000000\r\n", "!redis: invalid reply: \"$4000000000\": a reply over 64 MiB"},
      {"a string one byte over", "$" + std::to_string(kMaxReplyBytes - 13 + 1) + "\r\n",
       "!redis: invalid reply: \"$67108852\": a reply over 64 MiB"},
      {"a string that the strings before it take over", "*3\r\n" + half + "$" + std::to_string(32 * kMiB) + "\r\n",
       "!redis: invalid reply: \"$33554432\": a reply over 64 MiB"},
      {"an array of 2^31-1", "*2147483647\r\n",
       "!redis: invalid reply: \"*2147483647\": a reply over 1048576 elements"},
      {"nested arrays that together pass the bound", "*2\r\n:1\r\n*" + std::to_string(kMaxReplyElements - 1) + "\r\n",
       "!redis: invalid reply: \"*1048575\": a reply over 1048576 elements"},
      {"a line that does not end", "+" + std::string(64 * 1024 + 1, 'a'),
       "!redis: invalid reply: \"+" + std::string(99, 'a') + "\": a line over 64 KiB"},
      {"status lines that pass the bound together", unannounced,
       "!redis: invalid reply: \"+" + std::string(99, 'a') + "\": a reply over 64 MiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseWhole(c.input), c.want) << c.name;
    EXPECT_EQ(ParseInPieces(c.input, 16 * 1024), c.want) << c.name << " (in pieces)";
  }
}

TEST(RespReaderBounds, ReadsTheLargestRepliesWithinTheBoundsArrivingInSmallPieces) {
  using redis::resp::kMaxReplyBytes;
  using redis::resp::kMaxReplyElements;
  const std::string header = "$" + std::to_string(kMaxReplyBytes - 13) + "\r\n";
  std::string full = header + std::string(kMaxReplyBytes - 13, 'x') + "\r\n";
  full[header.size()] = 'a';
  ASSERT_EQ(full.size(), kMaxReplyBytes);
  // HGETALL of a hash of 2^19 fields.
  std::string pairs = "*" + std::to_string(kMaxReplyElements) + "\r\n";
  for (std::size_t i = 0; i < kMaxReplyElements; ++i) pairs += "$1\r\nf\r\n";
  // CLUSTER SLOTS with every slot a range of its own, each served by a master and a replica.
  std::string slots = "*16384\r\n";
  for (int slot = 0; slot < 16384; ++slot) {
    const std::string node = "*4\r\n$9\r\n127.0.0.1\r\n:7000\r\n$40\r\n" + std::string(40, 'e') + "\r\n*0\r\n";
    slots += "*4\r\n:" + std::to_string(slot) + "\r\n:" + std::to_string(slot) + "\r\n" + node + node;
  }
  const struct {
    const char* name;
    const std::string& input;
    std::string want;
  } cases[] = {
      {"a string of the whole bound", full, "$axxxxxxxxxxxxxxxxxx"},
      {"an array of the most elements", pairs, "array of 1048576"},
      {"a slot map of 16384 ranges", slots, "array of 16384"},
  };
  for (const auto& c : cases) {
    for (bool packed : {false, true}) {
      EXPECT_EQ(ParseInPieces(c.input, 16 * 1024, packed), c.want) << c.name << (packed ? " (packed)" : "");
    }
  }
}

struct ConversionCase {
  const char* name;
  std::string input;
  std::string want;  // the value ("a=1,b=2" for pairs), or "!" + the error text
};

// Moves the reply out because the reader dies with this function. It uses EXPECT, as ASSERT needs
// a function that returns void.
Reply ParseOne(const std::string& input, bool packArrays = false) {
  Reader reader;
  reader.PackArrays(packArrays);
  reader.Feed(input.data(), input.size());
  EXPECT_EQ(reader.Next(), Reader::Status::kReply) << input;
  return std::move(reader.Reply());
}

TEST(RespConversion, ReadsOnlyABulkAsAString) {
  const ConversionCase cases[] = {
      {"bulk", "$9\r\n1.2.3.4:5\r\n", "1.2.3.4:5"},
      {"status", "+OK\r\n", "!redis: can't parse reply=\"+OK\" reading string"},
      {"integer", ":5\r\n", "!redis: can't parse reply=\":5\" reading string"},
      {"array", "*1\r\n$1\r\na\r\n", "!redis: can't parse reply=\"*1\" reading string"},
  };
  for (const auto& c : cases) {
    Reply reply = ParseOne(c.input);
    auto result = redis::resp::TakeString(reply);
    EXPECT_EQ(result.ok() ? result.value() : "!" + result.error(), c.want) << c.name;
  }
}

// A reply of the wrong shape is quoted by its header, an element of the wrong type by the element
// itself. Empty fields and values are valid.
TEST(RespConversion, ReadsFieldValuePairsOnlyFromAnEvenArrayOfBulks) {
  const ConversionCase cases[] = {
      {"pairs", "*4\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$1\r\n2\r\n", "a=1,b=2,"},
      {"empty", "*0\r\n", ""},
      {"bulk", "$3\r\nabc\r\n", "!redis: can't parse array reply: \"$3\""},
      {"odd count", "*1\r\n$1\r\na\r\n", "!redis: can't parse array reply: \"*1\""},
      {"integer element", "*2\r\n$1\r\na\r\n:1\r\n", "!redis: can't parse reply=\":1\" reading string"},
      {"nil element", "*2\r\n$1\r\na\r\n$-1\r\n", "!redis: can't parse reply=\"$-1\" reading string"},
      {"empty strings", "*4\r\n$0\r\n\r\n$2\r\nxy\r\n$3\r\nabc\r\n$0\r\n\r\n", "=xy,abc=,"},
  };
  // A pipelined connection's reader packs the strings of an array into one text: same answers.
  for (bool packed : {false, true}) {
    for (const auto& c : cases) {
      Reply reply = ParseOne(c.input, packed);
      auto result = redis::resp::TakeFieldValues(reply);
      std::string got;
      if (result.ok()) {
        // A comma follows every pair, the last included, so an empty pair would read "=," and
        // differ from no pairs at all.
        for (const auto [field, value] : result.value()) got.append(field).append("=").append(value).append(",");
      } else {
        got = "!" + result.error();
      }
      EXPECT_EQ(got, c.want) << c.name << (packed ? " (packed)" : "");
    }
  }
}

}  // namespace
