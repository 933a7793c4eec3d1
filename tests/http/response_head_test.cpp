// The response head as text: status lines, the header guard, Date, the whole head, and the
// server's refusals.
#include "http/response_head.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace http {
namespace {

// Codes without a known reason get "status code" and the number in its place. The number is padded
// to three digits in both spots, so 42 gives "042 status code 042".
TEST(AppendStatusLine, WritesTheReasonOfKnownCodesAndNamesUnknownOnes) {
  struct Case {
    int status;
    const char* line;
  } cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {301, "HTTP/1.1 301 Moved Permanently\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {500, "HTTP/1.1 500 Internal Server Error\r\n"},
      {299, "HTTP/1.1 299 status code 299\r\n"},
      {460, "HTTP/1.1 460 status code 460\r\n"},
      {42, "HTTP/1.1 042 status code 042\r\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendStatusLine(out, c.status);
    EXPECT_EQ(out, c.line) << c.status;
  }
}

// A bad name drops the whole field, while a bad value is repaired. Blanks and line breaks at the
// ends are trimmed, and each CR or LF left inside becomes one space, so "a\r\nSet-Cookie" keeps
// two spaces and stays on one line. An empty value still writes the field.
TEST(AppendHeader, DropsBadNamesAndKeepsRequestDataFromStartingANewLine) {
  struct Case {
    const char* name;
    const char* value;
    const char* line;
  } cases[] = {
      {"X-Id", "abc", "X-Id: abc\r\n"},
      {"X-Id", " \t padded \r\n", "X-Id: padded\r\n"},
      {"X-Id", "a\r\nSet-Cookie: s=1", "X-Id: a  Set-Cookie: s=1\r\n"},
      {"X-Id", "a\n\nbody", "X-Id: a  body\r\n"},
      {"X-Id", "", "X-Id: \r\n"},
      {"", "v", ""},
      {"Bad Name", "v", ""},
      {"Bad:Name", "v", ""},
      {"X\r\nInjected", "v", ""},
      {"Caf\xc3\xa9", "v", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendHeader(out, c.name, c.value);
    EXPECT_EQ(out, c.line) << c.name;
  }
}

TEST(HttpDate, HasTheImfFixdateShape) {
  const std::string date(HttpDate());
  // regex_match must cover the whole text, so extra characters at either end fail. Only the shape
  // is checked, not whether the time is right.
  EXPECT_TRUE(std::regex_match(date, std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-3][0-9] "
                                                "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
      << date;
}

TEST(WriteReplyHead, AnnouncesLengthAndConnectionAsTheRequestCallsFor) {
  // The cases hold a pointer to this vector, so it has to outlive them.
  const std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/plain"}};
  struct Case {
    const char* name;
    // In order: status, headers, body length, whether the request was HEAD, whether the connection
    // closes, and the request's version. A HEAD reply of length 0 and the statuses 204 and 304 get
    // no Content-Length. Connection is written only where it differs from the version's default or
    // the connection closes.
    ReplyHead reply;
    const char* afterDate;
  } cases[] = {
      {"plain", {200, &headers, 5, false, false, 11}, "Content-Length: 5\r\n\r\n"},
      {"empty body", {200, &headers, 0, false, false, 11}, "Content-Length: 0\r\n\r\n"},
      {"HEAD with a body", {200, &headers, 5, true, false, 11}, "Content-Length: 5\r\n\r\n"},
      {"HEAD without a body", {200, &headers, 0, true, false, 11}, "\r\n"},
      {"no body allowed", {204, &headers, 0, false, false, 11}, "\r\n"},
      {"not modified", {304, &headers, 0, false, false, 11}, "\r\n"},
      {"closing", {200, &headers, 2, false, true, 11}, "Content-Length: 2\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 kept open",
       {200, &headers, 2, false, false, 10},
       "Content-Length: 2\r\nConnection: keep-alive\r\n\r\n"},
      {"HTTP/1.0 closing", {200, &headers, 2, false, true, 10}, "Content-Length: 2\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Text already in the string must disappear: WriteReplyHead starts afresh, unlike the two
    // Append functions.
    std::string out = "left over";
    WriteReplyHead(out, c.reply);
    const std::string start = "HTTP/1.1 " + std::to_string(c.reply.status) + " ";
    EXPECT_EQ(out.substr(0, start.size()), start) << c.name;
    EXPECT_NE(out.find("\r\nContent-Type: text/plain\r\nDate: "), std::string::npos) << c.name;
    const std::size_t dateEnd = out.find(" GMT\r\n");
    ASSERT_NE(dateEnd, std::string::npos) << c.name;
    // Skips the 6 bytes of " GMT" and its line end. What follows the date is compared whole, so an
    // unexpected extra field fails too.
    EXPECT_EQ(out.substr(dateEnd + 6), c.afterDate) << c.name;
  }
}

TEST(Refusals, AreWholePlainTextRepliesThatCloseTheConnection) {
  // The body repeats the status text, so "400 Bad Request" gives a Content-Length of 15. The
  // comparison is byte for byte and fixes the order of the fields; a refusal carries no Date.
  auto reply = [](const std::string& status) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
           "Content-Length: " + std::to_string(status.size()) + "\r\n\r\n" + status;
  };
  using S = RequestReader::Status;
  struct Case {
    S status;
    const char* text;
  } cases[] = {
      {S::kMalformed, "400 Bad Request"},
      {S::kBodyTooLarge, "413 Request Entity Too Large"},
      {S::kHeaderTooLarge, "431 Request Header Fields Too Large"},
      {S::kNotImplemented, "501 Not Implemented"},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusalFor(c.status), reply(c.text)) << c.text;
  // A timeout comes from the clock and not from a status of the reader, so it has a function of
  // its own.
  EXPECT_EQ(TimeoutRefusal(), reply("408 Request Timeout"));
}

}  // namespace
}  // namespace http
