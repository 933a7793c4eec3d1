// Unit tests of reading requests from raw bytes: header-block limit, fields, bodies, targets, and
// the listen-address and client-address texts.
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

// 1,048,576 + 4,096 = 1,052,672 bytes. The exact-limit tests build blocks of this size and of one
// byte more.
constexpr std::size_t kLimit = (1u << 20) + 4096;
constexpr std::size_t kBodyLimit = 8u << 20;

// Feeds input in pieces of `step` bytes (0: all at once), keeping unconsumed bytes as a socket
// reader would, and returns the final status and the bytes left over after the request.
struct FeedResult {
  RequestReader::Status status;
  std::string rest;
};
// Calls Feed at least once, even for empty input, and stops at the first status other than
// kNeedMore or once all input is offered. With step 0 that is a single call, so the reader must
// get through head, body and trailers in one go when the bytes are there.
FeedResult feed(RequestReader& r, const std::string& input, std::size_t step = 0) {
  std::string pending;
  std::size_t offered = 0;
  RequestReader::Status s = RequestReader::Status::kNeedMore;
  while (true) {
    std::size_t take = step == 0 ? input.size() - offered : std::min(step, input.size() - offered);
    pending.append(input, offered, take);
    offered += take;
    std::size_t used = 0;
    s = r.Feed(pending, used);
    // Consumed bytes leave pending at once, and pending itself is gone when feed returns. The
    // tests read Target() and Fields() after that, so those views have to point at storage the
    // reader owns.
    pending.erase(0, used);
    if (s != RequestReader::Status::kNeedMore || offered == input.size()) break;
  }
  // Two parts make up the rest: bytes offered but not consumed, and bytes not offered yet. Joined,
  // they let a test compare the rest without regard to step.
  return {s, pending + input.substr(offered)};
}

// Takes the first field whose name equals the given one. The marker "<absent>" keeps a missing
// field apart from one that is present with an empty value.
std::string headerValue(const RequestReader& r, std::string_view name) {
  for (const Field& f : r.Fields()) {
    if (f.name == name) return std::string(f.value);
  }
  return "<absent>";
}

// A request whose header block is exactly `size` bytes long.
std::string blockOfSize(std::size_t size) {
  // The fixed text takes 34 + 4 bytes, so size must be at least 38; below that the unsigned
  // subtraction wraps. For kLimit the filler is 1,052,634 bytes.
  std::string start = "GET /a HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'f') + end;
}

TEST(RequestReader, ParsesTheRequestLineAndTrimmedFieldsAsViews) {
  RequestReader r(kLimit, kBodyLimit);
  r.Reset();
  auto res = feed(r,
                  "GET /crawl/proxy/http/fetch?pk=3 HTTP/1.1\r\nHost: example\r\nX-A:  \t spaced \t \r\n"
                  "X-Empty:\r\nauthorization: Basic abc\r\n\r\n");
  ASSERT_EQ(res.status, RequestReader::Status::kDone);
  EXPECT_EQ(r.Method(), "GET");
  EXPECT_EQ(r.Target(), "/crawl/proxy/http/fetch?pk=3");
  // The version is major times ten plus minor: HTTP/1.1 gives 11, HTTP/1.0 gives 10.
  EXPECT_EQ(r.Version(), 11);
  EXPECT_TRUE(r.KeepAlive());
  EXPECT_EQ(headerValue(r, "X-A"), "spaced");
  // An empty value still makes a field; a dropped one would come back as "<absent>".
  EXPECT_EQ(headerValue(r, "X-Empty"), "");
  EXPECT_EQ(headerValue(r, "authorization"), "Basic abc");
  EXPECT_EQ(res.rest, "");
}

TEST(RequestReader, GivesTheSameResultWhateverTheBytesArriveInPieces) {
  // The first request ends at byte 110 and 20 bytes of the next follow. With step 64 the second
  // piece reaches byte 128, so 18 bytes of the next request come back through pending and 2
  // through the part not yet offered.
  const std::string request =
      "POST /p?q HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX-B: b\r\n\r\n"
      "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\nGET /next HTTP/1.1\r\n";
  // Step 1 cuts every CRLF, chunk-size line and trailer in two, so the reader has to keep its
  // place between calls at each of those points.
  for (std::size_t step : {0u, 1u, 2u, 3u, 7u, 64u}) {
    RequestReader r(kLimit, kBodyLimit);
    r.Reset();
    auto res = feed(r, request, step);
    ASSERT_EQ(res.status, RequestReader::Status::kDone) << "step " << step;
    EXPECT_EQ(r.Target(), "/p?q");
    EXPECT_EQ(headerValue(r, "X-B"), "b");
    // Trailers of a chunked body are not request headers (and lie outside the header block).
    EXPECT_EQ(headerValue(r, "X-Trailer"), "<absent>");
    EXPECT_EQ(res.rest, "GET /next HTTP/1.1\r\n") << "step " << step;
  }
}

// The version sets the default, open for 1.1 and closed for 1.0, and a Connection header overrides
// it in either direction.
TEST(RequestReader, KeepAliveFollowsTheVersionAndConnectionHeader) {
  struct Case {
    const char* head;
    bool keepAlive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    RequestReader r(kLimit, kBodyLimit);
    r.Reset();
    ASSERT_EQ(feed(r, c.head).status, RequestReader::Status::kDone) << c.head;
    EXPECT_EQ(r.KeepAlive(), c.keepAlive) << c.head;
  }
}

TEST(RequestReader, HeaderBlockLimitIsExact) {
  // One reader serves all parts of this test, so Reset also has to clear the state a refusal
  // leaves behind.
  RequestReader r(kLimit, kBodyLimit);
  r.Reset();
  // The size counts the closing blank line: a block whose last byte is number kLimit is still
  // accepted.
  EXPECT_EQ(feed(r, blockOfSize(kLimit)).status, RequestReader::Status::kDone);
  r.Reset();
  EXPECT_EQ(feed(r, blockOfSize(kLimit + 1)).status, RequestReader::Status::kHeaderTooLarge);
  // Refused as soon as the limit is reached without the block's end, not after reading it all.
  r.Reset();
  std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(kLimit, 'a');
  std::size_t used = 0;
  EXPECT_EQ(r.Feed(std::string_view(endless).substr(0, kLimit - 1), used), RequestReader::Status::kNeedMore);
  // Offers the same text from byte 0 again with one byte more, as a caller does whose last call
  // consumed nothing. At kLimit bytes without the terminator, no later byte could complete a block
  // within the limit.
  EXPECT_EQ(r.Feed(std::string_view(endless).substr(0, kLimit), used), RequestReader::Status::kHeaderTooLarge);
}

TEST(RequestReader, AcceptsSingleFieldsBeyondSixtyFourKilobytes) {
  RequestReader r(kLimit, kBodyLimit);
  r.Reset();
  std::string big(100 * 1024, 'v');
  // The field is 102,400 bytes long and arrives in 4 KiB pieces, so its end is many calls away
  // from its start. X-After shows that parsing goes on correctly behind it.
  auto res = feed(r, "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + big + "\r\nX-After: 1\r\n\r\n", 4096);
  ASSERT_EQ(res.status, RequestReader::Status::kDone);
  EXPECT_EQ(headerValue(r, "Cookie"), big);
  EXPECT_EQ(headerValue(r, "X-After"), "1");
}

TEST(RequestReader, KeepsObsFoldedValuesValidAfterLaterFields) {
  RequestReader r(kLimit, kBodyLimit);
  r.Reset();
  // A line that starts with a space or tab continues the value before it, and the break with its
  // surrounding blanks becomes one space. The joined text does not exist in the raw block, so it
  // needs storage of its own, and making the second one must leave the view of the first valid.
  auto res = feed(r, "GET / HTTP/1.1\r\nHost: x\r\nX-Folded: one\r\n  two\r\nX-Second: a\r\n\tb\r\nX-Plain: p\r\n\r\n");
  ASSERT_EQ(res.status, RequestReader::Status::kDone);
  EXPECT_EQ(headerValue(r, "X-Folded"), "one two");
  EXPECT_EQ(headerValue(r, "X-Second"), "a b");
  EXPECT_EQ(headerValue(r, "X-Plain"), "p");
}

TEST(RequestReader, RefusesMalformedRequests) {
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n",
      " GET / HTTP/1.1\r\n\r\n",
  };
  for (const char* c : cases) {
    RequestReader r(kLimit, kBodyLimit);
    r.Reset();
    // The whole text arrives in one call, and the answer must be a definite refusal, not a request
    // for more bytes.
    EXPECT_EQ(feed(r, c).status, RequestReader::Status::kMalformed) << c;
  }
}

TEST(RequestReader, ReadsAndDropsBodiesUpToTheLimit) {
  // A body limit of 10 lets a few bytes show both sides of the boundary.
  RequestReader r(kLimit, 10);
  r.Reset();
  // Ten body bytes are exactly at the limit and pass. With step 3 the body's end falls inside a
  // piece, and the reader must leave the start of the next request unconsumed.
  auto res = feed(r, "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789GET /2", 3);
  ASSERT_EQ(res.status, RequestReader::Status::kDone);
  EXPECT_EQ(res.rest, "GET /2");

  r.Reset();
  // The announced length alone is enough for the refusal: no body byte is sent here.
  EXPECT_EQ(feed(r, "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n").status,
            RequestReader::Status::kBodyTooLarge);
  r.Reset();
  EXPECT_EQ(
      feed(r, "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nabcdef\r\n0\r\n\r\n",
           5)
          .status,
      RequestReader::Status::kBodyTooLarge);
}

TEST(RequestReader, ResetForgetsThePreviousRequest) {
  RequestReader r(kLimit, kBodyLimit);
  r.Reset();
  ASSERT_EQ(feed(r, blockOfSize(200 * 1024)).status, RequestReader::Status::kDone);
  r.Reset();
  // Started() tells a reader with no bytes of a new request from one that is in the middle of it,
  // and Reset must bring it back to false.
  EXPECT_FALSE(r.Started());
  // HTTP/1.0 needs no Host, so this request can have no fields at all. Fields or text kept from
  // the 200 KiB request before it would show up in the checks below.
  ASSERT_EQ(feed(r, "GET /b HTTP/1.0\r\n\r\n").status, RequestReader::Status::kDone);
  EXPECT_TRUE(r.Started());
  EXPECT_EQ(r.Target(), "/b");
  EXPECT_TRUE(r.Fields().empty());
}

TEST(RequestReader, RefusesEveryFramingThatAProxyInFrontCouldReadDifferently) {
  using S = RequestReader::Status;
  // Each head is followed by a hidden request: no case may end as Done with it left over.
  const std::string hidden = "GET /crawl/proxy/http/fetch HTTP/1.1\r\nHost: x\r\n\r\n";
  // kNotImplemented is for heads whose framing is clear, as chunked comes last, but whose gzip
  // coding is not supported; two Transfer-Encoding lines count as one list. The other refusals are
  // kMalformed.
  struct Case {
    const char* name;
    std::string head;
    S status;
  } cases[] = {
      {"identity", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", S::kMalformed},
      {"xchunked", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", S::kMalformed},
      {"chunked twice", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", S::kMalformed},
      {"chunked then gzip", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", S::kMalformed},
      {"empty coding", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n", S::kMalformed},
      {"only commas", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , ,\r\n\r\n", S::kMalformed},
      {"chunked with a parameter", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked;x=1\r\n\r\n",
       S::kMalformed},
      {"gzip then chunked", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       S::kNotImplemented},
      {"codings over two lines",
       "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       S::kNotImplemented},
      {"with Content-Length", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       S::kMalformed},
      {"HTTP/1.0 with a coding", "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", S::kMalformed},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX: y\r\n\r\n", S::kMalformed},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n", S::kMalformed},
      {"bare LF everywhere", "GET / HTTP/1.1\nHost: x\n\n", S::kMalformed},
      {"one bare LF", "GET / HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", S::kMalformed},
  };
  for (const Case& c : cases) {
    // Step 0 shows the head and the request behind it in one call; step 1 shows each CR and LF
    // alone. The verdict must not depend on which bytes happen to arrive together.
    for (std::size_t step : {0u, 1u}) {
      RequestReader r(kLimit, kBodyLimit);
      r.Reset();
      EXPECT_EQ(feed(r, c.head + hidden, step).status, c.status) << c.name << ", step " << step;
    }
  }
  // What stays accepted: a single chunked in any case, HTTP/1.0 without Host.
  RequestReader r(kLimit, kBodyLimit);
  r.Reset();
  // Blanks around the coding and its letter case do not matter. The rest must equal the trailing
  // request byte for byte, which proves that the body ended exactly after its last chunk.
  auto chunked = feed(r, "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n0\r\n\r\n" + hidden);
  EXPECT_EQ(chunked.status, S::kDone);
  EXPECT_EQ(chunked.rest, hidden);
  r.Reset();
  EXPECT_EQ(feed(r, "GET / HTTP/1.0\r\n\r\n").status, S::kDone);
}

TEST(RequestReader, BoundsEveryPartOfAChunkedBodyWithoutBufferingIt) {
  using S = RequestReader::Status;
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Fed 1 KiB at a time, as a socket would deliver an endless stream: each is refused after a
  // bounded number of bytes, not buffered until the peer stops.
  struct Case {
    const char* name;
    // Set per case so that the bound under test is the one reached first: the trailer case lowers
    // the header limit to 64 KiB, the framing case the body limit.
    std::size_t headerLimit, bodyLimit;
    std::string body;
    S status;
    // Counted in whole 1 KiB pieces. Where a limit of 64 KiB applies, 72 KiB leaves 8 KiB of
    // slack.
    std::size_t refusedWithin;  // bytes of body offered before the refusal, at most
  } cases[] = {
      {"endless chunk-size line", kLimit, kBodyLimit, "1" + std::string(1 << 20, '0'), S::kMalformed, 8 * 1024},
      {"endless chunk extension", kLimit, kBodyLimit, "1;a=" + std::string(1 << 20, 'b'), S::kMalformed, 8 * 1024},
      {"endless trailers", 64 * 1024, kBodyLimit, "0\r\n" + std::string(1 << 20, 't'), S::kHeaderTooLarge, 72 * 1024},
      {"framing counts against the body limit", kLimit, 64 * 1024,
       [] {
         // Each round adds 1,011 bytes that carry one data byte. The 1,038 rounds hold only 1,038
         // bytes of data, far below 64 KiB, so the refusal can come only if size lines, extensions
         // and line ends are counted too.
         std::string b;
         while (b.size() < (1 << 20)) b += "1;ext=" + std::string(1000, 'e') + "\r\na\r\n";
         return b;
       }(),
       S::kBodyTooLarge, 72 * 1024},
  };
  for (const Case& c : cases) {
    RequestReader r(c.headerLimit, c.bodyLimit);
    r.Reset();
    std::string pending;
    std::size_t used = 0;
    // The head is not put into pending and the loop offers body bytes only, so this call has to
    // consume all of it. It must still ask for more, as a chunked body is due.
    ASSERT_EQ(r.Feed(head, used), S::kNeedMore) << c.name;
    S status = S::kNeedMore;
    std::size_t offered = 0;
    // Ends at the refusal or when the body runs out. In the second case status is still kNeedMore
    // and the check below fails.
    while (status == S::kNeedMore && offered < c.body.size()) {
      std::size_t take = std::min<std::size_t>(1024, c.body.size() - offered);
      pending.append(c.body, offered, take);
      offered += take;
      status = r.Feed(pending, used);
      pending.erase(0, used);
    }
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_LE(offered, c.refusedWithin) << c.name;
  }
}

TEST(RequestReader, GivesBackWhatAHugeRequestGrew) {
  RequestReader r(kLimit, kBodyLimit);
  r.Reset();
  // Fields of 5 bytes are the costly shape: about 210,000 fit into the block, so the list of
  // fields takes more memory than the text. The loop stops early enough for the last field and the
  // blank line to stay under kLimit.
  std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
  while (many.size() < kLimit - 16) many += "a:b\r\n";
  many += "\r\n";
  ASSERT_EQ(feed(r, many).status, RequestReader::Status::kDone);
  EXPECT_GT(r.RetainedBytes(), 4u << 20);
  // Reset has to release the memory, not just clear it: a cleared vector or string keeps its
  // capacity.
  r.Reset();
  EXPECT_LT(r.RetainedBytes(), 64u * 1024 + 64 * sizeof(Field));
}

TEST(FindHeaderEnd, FindsTheTerminatorAcrossSearches) {
  std::string data = "GET / HTTP/1.1\r\nA: b\r\n\r\nrest";
  std::size_t end = data.find("rest");
  // The result is the offset just past the blank line, 24 here, and 0 means that none was found.
  EXPECT_EQ(FindHeaderEnd(data, 0), end);
  // Every earlier search end, including those that cut the terminator, still finds it.
  for (std::size_t from = 0; from < end; ++from) {
    // The second argument is where an earlier search stopped. The terminator fills bytes 20 to 23,
    // so a search resumed at 23 has to step back three bytes to see it whole.
    EXPECT_EQ(FindHeaderEnd(std::string_view(data).substr(0, end), from), end) << from;
  }
  EXPECT_EQ(FindHeaderEnd("GET / HTTP/1.1\r\n\r", 0), 0u);
  // Bare line feeds do not end a block; only CR LF CR LF does.
  EXPECT_EQ(FindHeaderEnd("a\n\n\r\n", 0), 0u);
}

// The path ends at the first question mark and later ones belong to the query; a # stays in the
// path. An absolute target loses its scheme and host. Targets that start with a valid scheme but
// hold no path, such as mailto:someone or host:443, are accepted with an empty path, while a
// scheme cannot start with a digit.
TEST(SplitTarget, GivesThePathAndRawQueryOfEachTargetForm) {
  struct Case {
    const char* method;
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"GET", "/crawl/proxy/query?pk=1&x", true, "/crawl/proxy/query", "pk=1&x"},
      {"GET", "/a?", true, "/a", ""},
      {"GET", "/a?b?c", true, "/a", "b?c"},
      {"GET", "//double/slash", true, "//double/slash", ""},
      {"GET", "/a#frag", true, "/a#frag", ""},
      {"OPTIONS", "*", true, "*", ""},
      {"GET", "http://host:8080/crawl/proxy/getips?pk=2", true, "/crawl/proxy/getips", "pk=2"},
      {"GET", "http://host", true, "", ""},
      {"GET", "mailto:someone", true, "", ""},
      {"CONNECT", "host:443", true, "", ""},
      {"GET", "host:443", true, "", ""},
      {"GET", "relative/path", false, "", ""},
      {"GET", "1http://x/", false, "", ""},
      {"GET", ":nothing", false, "", ""},
  };
  for (const Case& c : cases) {
    // Preset so that an expected empty path or query has to be written by the call.
    std::string_view path = "unset", query = "unset";
    EXPECT_EQ(SplitTarget(c.method, c.target, path, query), c.ok) << c.target;
    // A refused target promises nothing about path and query, so they are not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(DecodePath, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    const char* raw;
    bool ok;
    // A std::string with an explicit length, because one case decodes to a zero byte that would
    // cut a C string short: "/x%00y" becomes 4 bytes.
    std::string decoded;
  } cases[] = {
      {"/crawl/proxy/socks5/fetch", true, "/crawl/proxy/socks5/fetch"},
      {"/a%20b+c", true, "/a b+c"},
      {"/%2F%2f", true, "///"},
      {"/x%00y", true, std::string("/x\0y", 4)},
      {"/%E2%82%AC", true, "/\xE2\x82\xAC"},
      {"/bad%zz", false, ""},
      {"/bad%2", false, ""},
      {"/bad%", false, ""},
  };
  for (const Case& c : cases) {
    // The decoded path must replace old content, not be appended to it. A plus sign stays a plus,
    // as it means a space only in form data.
    std::string out = "junk";
    EXPECT_EQ(DecodePath(c.raw, out), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(out, c.decoded) << c.raw;
    }
  }
}

TEST(ClientIpText, GivesDottedIpv4ForMappedAddressesAndCompressedIpv6) {
  struct Case {
    const char* address;
    const char* text;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::1", "::1"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"fe80::1%1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientIpText(boost::asio::ip::make_address(c.address)), c.text) << c.address;
  }
}

}  // namespace
}  // namespace http
