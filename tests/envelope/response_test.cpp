// Tests of the response envelope, the success reply and HandleError.
#include "envelope/response.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "http/context.h"

namespace {

namespace asio = boost::asio;

// Checks the JSON envelope that wraps replies: first the encoder alone, then Success and
// HandleError writing it into a request context, and last HandleError inside a chain of stages.
// The first two tests spell out the bytes as literals; some later ones compare with EncodeResponse
// and so lean on the first. HandleError also aborts the context, which is what keeps a later stage
// from adding its own reply.
constexpr const char* kJsonType = "application/json; charset=utf-8";

TEST(EncodeResponseTest, WritesTheFourMembersCompactlyInOrder) {
  struct {
    Response r;
    const char* body;
  } cases[] = {
      {{"ok", "success", "[]", ""}, R"({"status":"ok","message":"success","data":[],"error":""})"},
      {{"ok", "success", R"({"http":[],"socks5":[]})", ""},
       R"({"status":"ok","message":"success","data":{"http":[],"socks5":[]},"error":""})"},
      {{"error", "failure", "{}", "redis: nil"},
       R"({"status":"error","message":"failure","data":{},"error":"redis: nil"})"},
      {{"error", "failure", "{}", "a\"b\\c<d>&e\n"},
       R"({"status":"error","message":"failure","data":{},"error":"a\"b\\c\u003cd\u003e\u0026e\n"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeResponse(c.r), c.body);
}

// The bytes the clients receive, written out rather than derived from EncodeResponse.
TEST(EnvelopeTest, SuccessAndHandleErrorWriteTheExactBytesClientsReceive) {
  struct {
    bool success;
    std::string text;  // the payload, or the error text
    const char* body;
  } cases[] = {
      {true, "[]", R"({"status":"ok","message":"success","data":[],"error":""})"},
      {true, "", R"({"status":"ok","message":"success","data":{},"error":""})"},
      {true, R"({"http":["1.2.3.4:80"],"socks5":[]})",
       R"({"status":"ok","message":"success","data":{"http":["1.2.3.4:80"],"socks5":[]},"error":""})"},
      {false, "redis: nil", R"({"status":"error","message":"failure","data":{},"error":"redis: nil"})"},
      {false, "", R"({"status":"error","message":"failure","data":{},"error":""})"},
      {false, "a\"b\\c<d>&e\n\xff",
       R"({"status":"error","message":"failure","data":{},"error":"a\"b\\c\u003cd\u003e\u0026e\n\ufffd"})"},
  };
  for (const auto& c : cases) {
    http::Context ctx;
    if (c.success) {
      Success(ctx, c.text);
    } else {
      HandleError(500, ctx, c.text);
    }
    EXPECT_EQ(ctx.Body(), c.body) << c.text;
  }
}

// Success leaves the context unaborted, whereas HandleError stops the chain.
TEST(SuccessTest, SendsStatus200WithTheEnvelopeAroundThePayload) {
  http::Context ctx;
  Success(ctx, "[]");
  EXPECT_EQ(ctx.Status(), 200);
  EXPECT_EQ(ctx.Body(), EncodeResponse({"ok", "success", "[]", ""}));
  EXPECT_EQ(ctx.ResponseHeader("Content-Type"), kJsonType);
  EXPECT_FALSE(ctx.IsAborted());
}

TEST(HandleErrorTest, SendsTheFailureEnvelopeWithTheTextUnchangedAndAborts) {
  const std::string text = "WRONGTYPE \"x\" \\ <y> & z";
  http::Context ctx;
  HandleError(500, ctx, text);
  EXPECT_EQ(ctx.Status(), 500);
  EXPECT_TRUE(ctx.IsAborted());
  EXPECT_EQ(ctx.Body(), EncodeResponse({"error", "failure", "{}", text}));
  EXPECT_EQ(ctx.ResponseHeader("Content-Type"), kJsonType);
}

// The default JSON type is applied only if no stage has chosen one, though the body is still the
// envelope.
TEST(HandleErrorTest, KeepsAContentTypeSetBefore) {
  http::Context ctx;
  ctx.SetHeader("Content-Type", "text/plain");
  HandleError(401, ctx, "unauthorized");
  EXPECT_EQ(ctx.Status(), 401);
  EXPECT_EQ(ctx.ResponseHeader("Content-Type"), "text/plain");
}

// The first stage wraps the rest, the second fails and the third must not run. When the second
// returns, control comes back to the first after its co_await, with the status already set.
TEST(HandleErrorTest, EndsTheChainSoNoLaterStageWrites) {
  bool laterRan = false;
  http::Chain chain{
      [](http::Context& ctx) -> asio::awaitable<void> {
        co_await ctx.Next();
        // A stage wrapping the failing one sees the failure's status after it.
        EXPECT_EQ(ctx.Status(), 500);
      },
      [](http::Context& ctx) -> asio::awaitable<void> {
        HandleError(500, ctx, "redis: nil");
        co_return;
      },
      [&](http::Context& ctx) -> asio::awaitable<void> {
        laterRan = true;
        Success(ctx, "{}");
        co_return;
      },
  };
  http::Context ctx;
  ctx.Start(&chain, {});
  asio::io_context io;
  // co_spawn only queues the chain here; it runs inside io.run(), which returns when no work is
  // left, so the checks below see the final state.
  asio::co_spawn(io, ctx.Next(), asio::detached);
  io.run();
  EXPECT_FALSE(laterRan);
  EXPECT_EQ(ctx.Status(), 500);
  EXPECT_EQ(ctx.Body(), R"({"status":"error","message":"failure","data":{},"error":"redis: nil"})");
}

}  // namespace
