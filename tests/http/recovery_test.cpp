// The fault guard: a throwing stage ends its request with 500 and a block on the error output.
#include "http/recovery.h"

#include <gtest/gtest.h>

#include "http/request_log.h"
#include "pipeline_support.h"

namespace {

using http::Context;
using pipelinetest::CapturedFd;
using pipelinetest::RunSync;

struct Outcome {
  std::string block;
  std::string logLine;
  int status;
  bool written;
  std::string body;
};

// Runs request log, fault guard and the given stage on a request carrying credentials.
Outcome runGuarded(bool debug, http::Stage stage) {
  CapturedFd err, out;
  http::Chain chain = {http::RequestLogger(out.fd(), false), http::Recovery(err.fd(), debug), std::move(stage)};
  Context ctx;
  ctx.method = "GET";
  ctx.path = "/crawl/proxy/a b/fetch";
  ctx.rawPath = "/crawl/proxy/a%20b/fetch";
  ctx.rawQuery = "pk=1";
  ctx.requestHeaders = {{"user-agent", "test"},
                        {"Host", "example.test:8080"},
                        {"authorization", "Basic c2VjcmV0OnNlY3JldA=="},
                        {"Accept", "*/*"},
                        {"X-Two", "first"},
                        {"x-two", "second"}};
  ctx.Start(&chain, {});
  RunSync(ctx.Next());
  return Outcome{err.Text(), out.Text(), ctx.Status(), ctx.Written(), ctx.Body()};
}

const std::string kRequestDump =
    "GET /crawl/proxy/a%20b/fetch?pk=1 HTTP/1.1\r\n"
    "Host: example.test:8080\r\n"
    "Accept: */*\r\n"
    "Authorization: *\r\n"
    "User-Agent: test\r\n"
    "X-Two: first\r\n"
    "X-Two: second\r\n"
    "\r\n";

http::Stage throwing(std::string text) {
  return [text](Context&) -> boost::asio::awaitable<void> {
    throw std::runtime_error(text);
    co_return;
  };
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

TEST(Recovery, FaultEndsTheRequestWith500AndWritesTheBlockWithTheRequestMasked) {
  Outcome o = runGuarded(true, throwing("boom"));
  EXPECT_EQ(o.status, 500);
  EXPECT_TRUE(o.written);
  EXPECT_EQ(o.body, "");
  EXPECT_NE(o.logLine.find(" | 500 | "), std::string::npos) << o.logLine;

  EXPECT_TRUE(startsWith(o.block, "\n\n\x1b[31m")) << o.block;
  std::size_t recovered = o.block.find(" [Recovery] ");
  ASSERT_NE(recovered, std::string::npos) << o.block;
  // "\n\n" ESC[31m "YYYY/MM/DD HH:MM:SS" then " [Recovery] YYYY/MM/DD - HH:MM:SS panic recovered:"
  EXPECT_EQ(recovered, 2 + 5 + 19u);
  std::size_t panic = o.block.find(" panic recovered:\n" + kRequestDump + "\nboom\n");
  EXPECT_EQ(panic, recovered + 12 + 21) << o.block;
  EXPECT_TRUE(endsWith(o.block, "\x1b[0m\n")) << o.block;
  EXPECT_EQ(o.block.find("c2VjcmV0"), std::string::npos);
}

TEST(Recovery, ReleaseBlockLeavesTheRequestOut) {
  Outcome o = runGuarded(false, throwing("boom"));
  EXPECT_EQ(o.status, 500);
  EXPECT_NE(o.block.find(" panic recovered:\nboom\n"), std::string::npos) << o.block;
  EXPECT_EQ(o.block.find("HTTP/1.1"), std::string::npos);
}

TEST(Recovery, FaultsThatAreNotStandardExceptionsAreCaughtToo) {
  Outcome o = runGuarded(false, [](Context&) -> boost::asio::awaitable<void> {
    throw 42;
    co_return;
  });
  EXPECT_EQ(o.status, 500);
  // Only a std::exception is matched to its throw; the trace says honestly where this one was caught.
  EXPECT_NE(o.block.find(" panic recovered:\nunknown fault\ncaught at:\n"), std::string::npos) << o.block;
}

// Throws from a frame of its own, so that the trace can be checked for its name.
[[gnu::noinline]] void faultInsideAStage(const std::string& text) { throw std::runtime_error(text); }

TEST(Recovery, TraceShowsTheFunctionThatThrewEvenWhenRethrownLater) {
  struct Case {
    const char* name;
    http::Stage stage;
  } cases[] = {
      {"thrown",
       [](Context&) -> boost::asio::awaitable<void> {
         faultInsideAStage("fault");
         co_return;
       }},
      {"rethrown after another throw",
       [](Context&) -> boost::asio::awaitable<void> {
         std::exception_ptr fault;
         try {
           faultInsideAStage("fault");
         } catch (...) {
           fault = std::current_exception();
         }
         try {
           (void)std::stoi("not a number");
         } catch (const std::invalid_argument&) {
         }
         std::rethrow_exception(fault);
         co_return;
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runGuarded(false, std::move(c.stage));
    EXPECT_EQ(o.status, 500);
    const std::string head = " panic recovered:\nfault\nthrown at:\n 0# ";
    const std::size_t at = o.block.find(head);
    ASSERT_NE(at, std::string::npos) << o.block;
    // The first frame is the throwing function itself.
    const std::size_t frame = at + head.size();
    const std::string firstFrame = o.block.substr(frame, o.block.find('\n', frame) - frame);
    EXPECT_NE(firstFrame.find("faultInsideAStage"), std::string::npos) << o.block;
  }
}

TEST(Recovery, AnswerAlreadyWrittenIsKept) {
  Outcome o = runGuarded(false, [](Context& c) -> boost::asio::awaitable<void> {
    c.JSON(200, "{}");
    throw std::runtime_error("late");
    co_return;
  });
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "{}");
  EXPECT_NE(o.block.find("late\n"), std::string::npos);
}

TEST(Recovery, BrokenConnectionIsNotAnsweredButRecorded) {
  for (std::string text : {"write: Broken pipe", "read: connection reset by peer"}) {
    Outcome o = runGuarded(false, throwing(text));
    EXPECT_FALSE(o.written) << text;
    EXPECT_NE(o.status, 500) << text;
    EXPECT_NE(o.logLine.find("Error #01: " + text + "\n"), std::string::npos) << o.logLine;
    EXPECT_EQ(o.block.find("[Recovery]"), std::string::npos) << o.block;
    EXPECT_TRUE(endsWith(o.block, " " + text + "\n" + kRequestDump + "\x1b[0m\n")) << o.block;
  }
}

TEST(Recovery, NoFaultNoBlock) {
  Outcome o = runGuarded(true, [](Context& c) -> boost::asio::awaitable<void> {
    c.JSON(200, "{}");
    co_return;
  });
  EXPECT_EQ(o.block, "");
  EXPECT_EQ(o.status, 200);
}

}  // namespace
