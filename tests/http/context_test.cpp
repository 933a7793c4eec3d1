// The request context: query and header accessors, reply helpers, chain control, recycling.
#include "http/context.h"

#include <gtest/gtest.h>

#include "pipeline_support.h"

namespace {

using http::Context;
using pipelinetest::RunSync;
using pipelinetest::SetRequest;

// Exercises a request context: reading query, headers and route parameters, building a reply, and
// stepping through a chain of stages. Tests fill the request fields directly and call the
// accessors; where stages must run, Start receives the chain first and RunSync then drives Next to
// its end. Reset has to drop parsed query, reply, errors and chain alike, since the same object is
// used again for another request. In the query table the default "dflt" tells an absent key from
// one with an empty value.
struct QueryCase {
  std::string_view rawQuery;
  std::string_view key;
  std::string_view expected;  // with the default "dflt"
};

TEST(ContextQuery, FirstValueOfPresentKeyElseDefault) {
  // The query is split at "&" before pairs are judged, so "pk=1;x=2&pk=4" loses its first piece
  // and gives 4. The last row states a length of 1 because a plain literal would end at its NUL
  // byte.
  const QueryCase cases[] = {
      {"pk=", "pk", ""},           // present but empty is not absent
      {"pk", "pk", ""},            // a key without "=" has the empty value
      {"pk=2&pk=3", "pk", "2"},    // first value wins
      {"pk=1;x=2", "pk", "dflt"},  // a pair holding ";" is dropped whole
      {"pk=1;x=2&pk=4", "pk", "4"},
      {"q=a+b%20c", "q", "a b c"},  // "+" and %XX
      {"p%6B=5", "pk", "5"},        // keys are decoded too
      {"pk=%zz&pk=7", "pk", "7"},   // a pair with a bad escape is skipped
      {"pk=%4", "pk", "dflt"},
      {"pk=%", "pk", "dflt"},
      {"PK=1", "pk", "dflt"},  // keys are case-sensitive
      {"", "pk", "dflt"},
      {"&&pk=9&", "pk", "9"},
      {"x=%26&pk=%3D%3d", "pk", "=="},
      {"pk=a=b", "pk", "a=b"},  // only the first "=" separates
      {"pk=%00", "pk", std::string_view("\0", 1)},
  };
  for (const QueryCase& c : cases) {
    Context ctx;
    ctx.rawQuery = c.rawQuery;
    EXPECT_EQ(ctx.Query(c.key, "dflt"), c.expected) << "query: " << c.rawQuery;
  }
}

TEST(ContextQuery, ParseQueryKeepsOrderAndEmptyKeys) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A key without "=" and an empty key with a value both stay, and "c=x=y" is cut at its first "="
  // only.
  EXPECT_EQ(http::ParseQuery("b=2&a&=v&c=x=y"), (Pairs{{"b", "2"}, {"a", ""}, {"", "v"}, {"c", "x=y"}}));
  // Both pieces, ";" and ";=;", hold a semicolon, so nothing is left.
  EXPECT_EQ(http::ParseQuery(";&;=;"), Pairs{});
}

TEST(ContextQuery, RecycledContextParsesTheNewQuery) {
  Context ctx;
  ctx.rawQuery = "pk=1";
  // Reading before the reset matters: pairs kept from this first parse would show up as "1" below.
  EXPECT_EQ(ctx.Query("pk", ""), "1");
  ctx.Reset();
  ctx.rawQuery = "pk=2";
  EXPECT_EQ(ctx.Query("pk", ""), "2");
}

TEST(ContextHeaders, RequestHeaderLookupIgnoresCaseAndTakesTheFirst) {
  Context ctx;
  ctx.requestHeaders = {{"X-Test", "one"}, {"x-test", "two"}, {"Host", "h"}};
  EXPECT_EQ(ctx.GetHeader("x-TEST"), "one");
  EXPECT_EQ(ctx.GetHeader("host"), "h");
  // An absent header reads as empty, so a caller cannot tell it from one sent with an empty value.
  EXPECT_EQ(ctx.GetHeader("Missing"), "");
}

TEST(ContextHeaders, SetHeaderReplacesAndEmptyRemoves) {
  Context ctx;
  ctx.SetHeader("X-A", "1");
  ctx.SetHeader("X-B", "2");
  // The name matches without regard to case, so this replaces X-A instead of adding a third
  // header.
  ctx.SetHeader("x-a", "3");
  EXPECT_EQ(ctx.ResponseHeader("X-A"), "3");
  EXPECT_EQ(ctx.ResponseHeaders().size(), 2u);
  ctx.SetHeader("X-B", "");
  EXPECT_EQ(ctx.ResponseHeader("X-B"), "");
  EXPECT_EQ(ctx.ResponseHeaders().size(), 1u);
}

TEST(ContextReply, JsonSetsContentTypeOnlyWhenNoneIsSet) {
  Context plain;
  plain.JSON(201, R"({"a":1})");
  EXPECT_EQ(plain.Status(), 201);
  EXPECT_TRUE(plain.Written());
  EXPECT_EQ(plain.Body(), R"({"a":1})");
  EXPECT_EQ(plain.ResponseHeader("Content-Type"), "application/json; charset=utf-8");

  Context preset;
  // Set in lower case, so that JSON must also ignore case when it looks for an existing type.
  preset.SetHeader("content-type", "application/problem+json");
  preset.JSON(400, "{}");
  EXPECT_EQ(preset.ResponseHeader("Content-Type"), "application/problem+json");
}

// Once a reply is written the 500 comes too late, yet the abort still takes effect. On a fresh
// context AbortWithStatus itself counts as writing, with an empty body.
TEST(ContextReply, StatusCannotChangeOnceWritten) {
  Context ctx;
  ctx.Write(200, "text/plain", "a");
  ctx.AbortWithStatus(500);
  EXPECT_EQ(ctx.Status(), 200);
  EXPECT_EQ(ctx.Body(), "a");
  EXPECT_TRUE(ctx.IsAborted());

  Context fresh;
  fresh.AbortWithStatus(401);
  EXPECT_EQ(fresh.Status(), 401);
  EXPECT_TRUE(fresh.Written());
  EXPECT_EQ(fresh.Body(), "");
}

// Parameters arrive through Start, so an empty chain is enough here. Of the two "scheme" entries
// the earlier one wins.
TEST(ContextParams, FirstParameterWithTheNameOrEmpty) {
  Context ctx;
  http::Chain none;
  ctx.Start(&none, {{"scheme", "socks5"}, {"id", "1"}, {"scheme", "http"}});
  EXPECT_EQ(ctx.Param("scheme"), "socks5");
  EXPECT_EQ(ctx.Param("id"), "1");
  EXPECT_EQ(ctx.Param("other"), "");
}

TEST(ContextChain, AbortStopsLaterStagesWhileEnclosingStagesFinish) {
  std::vector<std::string> trace;
  auto around = [&trace](std::string name) {
    // The name is captured by value because around has returned by the time the stage runs; trace
    // is shared by reference so that all stages append to one list.
    return [&trace, name](Context& c) -> boost::asio::awaitable<void> {
      trace.push_back(name + " before");
      co_await c.Next();
      trace.push_back(name + " after");
    };
  };
  http::Chain chain = {
      around("log"),
      around("guard"),
      [&trace](Context& c) -> boost::asio::awaitable<void> {
        trace.push_back("auth aborts");
        c.AbortWithStatus(401);
        co_return;
      },
      [&trace](Context&) -> boost::asio::awaitable<void> {
        trace.push_back("handler");
        co_return;
      },
  };
  Context ctx;
  ctx.Start(&chain, {});
  RunSync(ctx.Next());
  // The abort skips the handler only: the enclosing stages were already waiting in Next and finish
  // from the inside out.
  EXPECT_EQ(trace, (std::vector<std::string>{"log before", "guard before", "auth aborts", "guard after", "log after"}));
  EXPECT_EQ(ctx.Status(), 401);
}

// Returning without calling Next does not end the chain. The single outer Next goes on through
// stages 0, 1 and 2; it takes an abort to stop it.
TEST(ContextChain, StagesThatDoNotCallNextStillLetTheChainContinueOnce) {
  std::vector<int> ran;
  http::Chain chain;
  for (int i = 0; i < 3; ++i) {
    chain.push_back([&ran, i](Context&) -> boost::asio::awaitable<void> {
      ran.push_back(i);
      co_return;
    });
  }
  Context ctx;
  ctx.Start(&chain, {});
  RunSync(ctx.Next());
  RunSync(ctx.Next());  // the chain is used up: nothing runs twice
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST(ContextRecycling, ResetClearsEverything) {
  http::Chain chain = {[](Context& c) -> boost::asio::awaitable<void> {
    c.Abort();
    co_return;
  }};
  Context ctx;
  SetRequest(ctx, "GET", "/p", "a=1");
  ctx.clientIp = "127.0.0.1";
  ctx.requestHeaders = {{"Host", "h"}};
  ctx.Start(&chain, {{"scheme", "x"}});
  (void)ctx.Query("a", "");
  RunSync(ctx.Next());
  ctx.SetHeader("X-A", "1");
  ctx.JSON(404, "{}");
  ctx.AddError("e", "m");

  ctx.Reset();
  EXPECT_TRUE(ctx.method.empty() && ctx.path.empty() && ctx.rawPath.empty() && ctx.rawQuery.empty());
  EXPECT_TRUE(ctx.clientIp.empty() && ctx.requestHeaders.empty());
  EXPECT_FALSE(ctx.IsAborted());
  EXPECT_FALSE(ctx.Written());
  EXPECT_EQ(ctx.Status(), 200);
  EXPECT_EQ(ctx.Param("scheme"), "");
  EXPECT_EQ(ctx.Query("a", "d"), "d");
  EXPECT_TRUE(ctx.ResponseHeaders().empty());
  EXPECT_EQ(ctx.Body(), "");
  EXPECT_TRUE(ctx.Errors().empty());
  RunSync(ctx.Next());  // no chain after a reset: nothing to run
}

}  // namespace
