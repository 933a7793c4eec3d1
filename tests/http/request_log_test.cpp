// The request log: duration text, line layout, colours, quoting, errors, and the stage itself.
#include "http/request_log.h"

#include <gtest/gtest.h>

#include <ctime>

#include "pipeline_support.h"

namespace {

using namespace std::chrono_literals;
using http::Context;
using pipelinetest::CapturedFd;
using pipelinetest::RunSync;
using pipelinetest::SetRequest;

TEST(FormatDuration, ReadsLikeAClockWithTrailingZerosDropped) {
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1001ns, "1.001µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {100ms, "100ms"},
      {12345678ns, "12.345678ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1000000001ns, "1.000000001s"},
      {60s, "1m0s"},
      {90500ms, "1m30.5s"},
      {1h, "1h0m0s"},
      {2h + 3min + 4500ms, "2h3m4.5s"},
      {-1500ms, "-1.5s"},
      {-5ns, "-5ns"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(http::FormatDuration(d), text) << d.count();
}

std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

http::LogLine sampleLine() {
  http::LogLine line;
  line.end = localTime(2026, 12, 15, 6, 7, 8);
  line.status = 200;
  line.latency = 12345us;
  line.clientIp = "127.0.0.1";
  line.method = "GET";
  line.pathAndQuery = "/crawl/proxy/socks5/fetch?pk=3";
  return line;
}

TEST(FormatLogLine, PlainLineHasFixedColumns) {
  EXPECT_EQ(http::FormatLogLine(sampleLine(), false),
            "[PROXYDEALER] 2026/12/15 - 06:07:08 | 200 |      12.345ms |       127.0.0.1 |"
            " GET      \"/crawl/proxy/socks5/fetch?pk=3\"\n");
}

TEST(FormatLogLine, WidthsCountCharactersAndLongFieldsAreNotCut) {
  http::LogLine line = sampleLine();
  line.status = 1000;
  line.latency = 1500ns;  // "1.5µs": 5 characters, 6 bytes
  line.clientIp = "2001:db8:85a3::8a2e:370:7334";
  line.method = "PROPFIND";
  line.pathAndQuery = "/";
  EXPECT_EQ(http::FormatLogLine(line, false),
            "[PROXYDEALER] 2026/12/15 - 06:07:08 | 1000 |         1.5µs | 2001:db8:85a3::8a2e:370:7334 |"
            " PROPFIND  \"/\"\n");
}

TEST(FormatLogLine, LatencyOverAMinuteIsCutToWholeSeconds) {
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {90500ms, "        1m30s"},
      {60s, "         1m0s"},
      {59999ms, "      59.999s"},
      {60s + 1ns, "         1m0s"},
  };
  for (const auto& [latency, column] : cases) {
    http::LogLine line = sampleLine();
    line.latency = latency;
    std::string text = http::FormatLogLine(line, false);
    EXPECT_NE(text.find("| " + std::string(column) + " |"), std::string::npos) << text;
  }
}

TEST(FormatLogLine, ColoursFollowStatusClassAndMethod) {
  const std::pair<int, std::string_view> statuses[] = {
      {101, "\x1b[90;47m"}, {200, "\x1b[97;42m"}, {299, "\x1b[97;42m"}, {301, "\x1b[90;47m"},
      {404, "\x1b[90;43m"}, {500, "\x1b[97;41m"}, {99, "\x1b[97;41m"},  {600, "\x1b[97;41m"},
  };
  for (const auto& [status, colour] : statuses) {
    http::LogLine line = sampleLine();
    line.status = status;
    std::string code = std::to_string(status);
    code.insert(0, code.size() < 3 ? 3 - code.size() : 0, ' ');
    std::string expected = " |" + std::string(colour) + " " + code + " \x1b[0m| ";
    EXPECT_NE(http::FormatLogLine(line, true).find(expected), std::string::npos) << status;
  }
  const std::pair<std::string_view, std::string_view> methods[] = {
      {"GET", "\x1b[97;44m"},   {"POST", "\x1b[97;46m"}, {"PUT", "\x1b[90;43m"},     {"DELETE", "\x1b[97;41m"},
      {"PATCH", "\x1b[97;42m"}, {"HEAD", "\x1b[97;45m"}, {"OPTIONS", "\x1b[90;47m"}, {"TRACE", "\x1b[0m"},
  };
  for (const auto& [method, colour] : methods) {
    http::LogLine line = sampleLine();
    line.method = method;
    std::string text = http::FormatLogLine(line, true);
    std::string padded = std::string(method) + std::string(7 - method.size(), ' ');
    EXPECT_NE(text.find(" |" + std::string(colour) + " " + padded + " \x1b[0m \"/crawl"), std::string::npos) << method;
  }
}

TEST(FormatLogLine, PathIsQuotedWithEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/plain?a=1", R"("/plain?a=1")"},
      {"/a\"b\\c", R"("/a\"b\\c")"},
      {"/\a\b\f\n\r\t\v", R"("/\a\b\f\n\r\t\v")"},
      {std::string_view("/\x00\x01\x1f\x7f", 5), R"("/\x00\x01\x1f\x7f")"},
      {"/caf\xc3\xa9/\xe4\xb8\xad/\xf0\x9f\x98\x80", "\"/caf\xc3\xa9/\xe4\xb8\xad/\xf0\x9f\x98\x80\""},
      {"/\xff\xfe", R"("/\xff\xfe")"},            // not UTF-8
      {"/\xc3", R"("/\xc3")"},                    // cut short
      {"/\xc0\xaf", R"("/\xc0\xaf")"},            // overlong
      {"/\xed\xa0\x80", R"("/\xed\xa0\x80")"},    // surrogate
      {"/\xc2\x85", R"("/\u0085")"},              // a C1 control
      {"/\xc2\xa0", R"("/\u00a0")"},              // no-break space
      {"/\xe2\x80\x8b", R"("/\u200b")"},          // zero-width space
      {"/\xe2\x80\xa8", R"("/\u2028")"},          // line separator
      {"/\xcd\xb8", R"("/\u0378")"},              // unassigned
      {"/\xf3\xa0\x80\x81", R"("/\U000e0001")"},  // language tag
      {"/\xf4\x8f\xbf\xbd", R"("/\U0010fffd")"},  // private use
      {"/ \xef\xbf\xbd", "\"/ \xef\xbf\xbd\""},   // the replacement character itself prints
  };
  for (const auto& [raw, quoted] : cases) {
    http::LogLine line = sampleLine();
    line.pathAndQuery = raw;
    std::string text = http::FormatLogLine(line, false);
    std::string expectedEnd = " " + std::string(quoted) + "\n";
    ASSERT_GE(text.size(), expectedEnd.size());
    EXPECT_EQ(text.substr(text.size() - expectedEnd.size()), expectedEnd) << quoted;
  }
}

TEST(FormatLogLine, RecordedErrorsFollowTheLineNumberedFromOne) {
  http::LogLine line = sampleLine();
  line.errors = {{"redis: nil", ""}, {"second", "meta text"}};
  std::string text = http::FormatLogLine(line, false);
  const std::string tail = "\"\nError #01: redis: nil\nError #02: second\n     Meta: meta text\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(RequestLogger, LogsWhatWasReceivedWithTheFinalStatusAndErrors) {
  CapturedFd out;
  http::Chain chain = {
      http::RequestLogger(out.fd(), false),
      [](Context& c) -> boost::asio::awaitable<void> {
        c.path = "/changed";
        c.rawQuery = "changed=1";
        c.AddError("denied");
        c.AbortWithStatus(401);
        co_return;
      },
      [](Context&) -> boost::asio::awaitable<void> {
        ADD_FAILURE() << "a stage after the abort ran";
        co_return;
      },
  };
  Context ctx;
  SetRequest(ctx, "GET", "/crawl/proxy/socks5/fetch", "pk=3");
  ctx.clientIp = "::1";
  ctx.Start(&chain, {});
  RunSync(ctx.Next());

  std::string text = out.Text();
  EXPECT_EQ(text.rfind("[PROXYDEALER] ", 0), 0u) << text;
  EXPECT_NE(text.find(" | 401 | "), std::string::npos) << text;
  EXPECT_NE(text.find(" |             ::1 | GET      \"/crawl/proxy/socks5/fetch?pk=3\"\nError #01: denied\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(RequestLogger, PathWithoutQueryHasNoQuestionMark) {
  CapturedFd out;
  http::Chain chain = {http::RequestLogger(out.fd(), false)};
  Context ctx;
  SetRequest(ctx, "GET", "/x");
  ctx.Start(&chain, {});
  RunSync(ctx.Next());
  std::string text = out.Text();
  EXPECT_NE(text.find(" | 200 | "), std::string::npos) << text;
  EXPECT_NE(text.find("|                 | GET      \"/x\"\n"), std::string::npos) << text;
}

TEST(ShouldColour, NeverForAFileThatIsNoTerminal) {
  CapturedFd out;
  EXPECT_FALSE(http::ShouldColour(out.fd()));
}

}  // namespace
