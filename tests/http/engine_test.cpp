// Dispatch: routes with their chains, trailing-slash redirects, the not-found answer, the mode
// and the debug-mode lines.
#include "http/engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "pipeline_support.h"

namespace {

using http::Context;
using pipelinetest::CapturedFd;
using pipelinetest::RunSync;
using pipelinetest::SetRequest;

// The service's route table with counting stand-ins for the request log and authentication.
struct Service {
  // Each route gets four stages: the two global ones, auth, and its handler. The global stages are
  // added before the routes, and auth belongs to the group, so it runs for matched routes only.
  // The lambdas that count hold this, so a Service must stay where it was built.
  explicit Service(http::Mode mode = http::Mode::kRelease, int debugFd = 1) : engine(mode, debugFd) {
    engine.Use([this](Context& c) -> boost::asio::awaitable<void> {
      ++globalRuns;
      co_await c.Next();
    });
    engine.Use([](Context& c) -> boost::asio::awaitable<void> { co_await c.Next(); });
    auto auth = [this](Context& c) -> boost::asio::awaitable<void> {
      ++authRuns;
      co_await c.Next();
    };
    http::Group& group = engine.MakeGroup("/", {auth});
    group.GET("/crawl/proxy/:scheme/fetch", "GetProxy", [](Context& c) -> boost::asio::awaitable<void> {
      c.JSON(200, "\"fetch " + std::string(c.Param("scheme")) + "\"");
      co_return;
    });
    group.GET("/crawl/proxy/query", "GetAllProxy", [](Context& c) -> boost::asio::awaitable<void> {
      // Sets a status without writing a body, which lets a test tell a silent handler from an
      // unmatched request.
      c.SetStatus(204);
      co_return;
    });
    group.GET("/crawl/proxy/getips", "GetAllProxyIp", [](Context& c) -> boost::asio::awaitable<void> {
      c.JSON(200, "\"getips\"");
      co_return;
    });
  }

  // Runs the dispatch to its end, so the reply and the counters can be checked as soon as it
  // returns.
  void Serve(Context& ctx) { RunSync(engine.Dispatch(ctx)); }

  http::Engine engine;
  // Goes up for matched and for unmatched requests, but stays 0 on a redirect, which is answered
  // before the stages run.
  int globalRuns = 0;
  int authRuns = 0;
};

TEST(EngineDispatch, MatchedRouteRunsGlobalGroupAndHandlerStages) {
  Service s;
  Context ctx;
  SetRequest(ctx, "GET", "/crawl/proxy/query/fetch");
  s.Serve(ctx);
  EXPECT_EQ(ctx.Status(), 200);
  EXPECT_EQ(ctx.Body(), "\"fetch query\"");
  EXPECT_EQ(s.globalRuns, 1);
  EXPECT_EQ(s.authRuns, 1);
}

TEST(EngineDispatch, ChainThatWritesNothingLeavesItsStatusWithAnEmptyBody) {
  Service s;
  Context ctx;
  SetRequest(ctx, "GET", "/crawl/proxy/query");
  s.Serve(ctx);
  EXPECT_EQ(ctx.Status(), 204);
  EXPECT_FALSE(ctx.Written());
  EXPECT_EQ(ctx.Body(), "");
}

TEST(EngineDispatch, UnmatchedRequestsGetThePlain404AfterTheGlobalStagesOnly) {
  const std::pair<std::string_view, std::string_view> requests[] = {
      {"POST", "/crawl/proxy/query"},
      {"HEAD", "/crawl/proxy/query"},
      {"OPTIONS", "/crawl/proxy/getips"},
      {"GET", "/crawl/proxy/QUERY"},
      {"GET", "/crawl/proxy/http"},
      {"GET", "/crawl/proxy/"},
      {"GET", "/"},
      {"POST", "/crawl/proxy/query/"},
  };
  for (const auto& [method, path] : requests) {
    Service s;
    Context ctx;
    SetRequest(ctx, std::string(method), std::string(path));
    s.Serve(ctx);
    EXPECT_EQ(ctx.Status(), 404) << method << " " << path;
    EXPECT_EQ(ctx.Body(), "404 page not found");
    EXPECT_EQ(ctx.ResponseHeader("Content-Type"), "text/plain");
    EXPECT_EQ(ctx.ResponseHeader("Allow"), "");
    EXPECT_EQ(s.globalRuns, 1);
    EXPECT_EQ(s.authRuns, 0);
  }
}

TEST(EngineDispatch, NotFoundChainStageThatAnswersOrSetsAStatusTakesOver) {
  struct Case {
    std::function<void(Context&)> act;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {[](Context& c) { c.SetStatus(410); }, 410, ""},
      {[](Context& c) { c.Write(418, "text/plain", "teapot"); }, 418, "teapot"},
      {[](Context& c) { c.AbortWithStatus(404); }, 404, ""},
  };
  for (const Case& tc : cases) {
    http::Engine engine(http::Mode::kRelease);
    engine.Use([&tc](Context& c) -> boost::asio::awaitable<void> {
      tc.act(c);
      co_return;
    });
    Context ctx;
    SetRequest(ctx, "GET", "/nowhere");
    RunSync(engine.Dispatch(ctx));
    EXPECT_EQ(ctx.Status(), tc.status);
    EXPECT_EQ(ctx.Body(), tc.body);
  }
}

TEST(EngineDispatch, NotFoundStatusIsVisibleToTheGlobalStages) {
  http::Engine engine(http::Mode::kRelease);
  int seen = 0;
  engine.Use([&seen](Context& c) -> boost::asio::awaitable<void> {
    co_await c.Next();
    seen = c.Status();
  });
  Context ctx;
  SetRequest(ctx, "GET", "/nowhere");
  RunSync(engine.Dispatch(ctx));
  EXPECT_EQ(seen, 404);
}

// An empty forwardedPrefix means that the header is not sent at all; location is compared as a
// whole.
struct RedirectCase {
  std::string_view path;
  std::string_view query;
  std::string_view forwardedPrefix;
  std::string_view location;
};

TEST(EngineRedirect, DropsTheFinalSlashKeepsTheQueryAndRunsNoStage) {
  const RedirectCase cases[] = {
      {"/crawl/proxy/query/", "pk=1", "", "/crawl/proxy/query?pk=1"},
      {"/crawl/proxy/getips/", "", "", "/crawl/proxy/getips"},
      {"/crawl/proxy/http/", "", "", "/crawl/proxy/http"},
      {"/crawl/proxy/http/fetch/", "a=1&b=2", "", "/crawl/proxy/http/fetch?a=1&b=2"},
      {"/crawl/proxy/query/", "", "/api", "/api/crawl/proxy/query"},
      {"/crawl/proxy/query/", "", "/api/", "/api/crawl/proxy/query"},
      {"/crawl/proxy/query/", "", "//a//b//", "/a/b/crawl/proxy/query"},
      {"/crawl/proxy/query/", "", "/a<script>.b_c", "/ascriptbc/crawl/proxy/query"},
      {"/crawl/proxy/query/", "", "/a/../b", "/b/crawl/proxy/query"},
      {"/crawl/proxy/query/", "", "/", "/crawl/proxy/query"},  // never "//host"-like
      {"/crawl/proxy/query/", "", "/\r\nX-Evil: 1", "/X-Evil1/crawl/proxy/query"},
      {"/crawl/proxy/a b/", "", "", "/crawl/proxy/a%20b"},
      {"/crawl/proxy/x\r\ny/", "", "", "/crawl/proxy/x%0D%0Ay"},
  };
  for (const RedirectCase& c : cases) {
    Service s;
    Context ctx;
    SetRequest(ctx, "GET", std::string(c.path), std::string(c.query));
    if (!c.forwardedPrefix.empty()) ctx.requestHeaders = {{"x-forwarded-prefix", c.forwardedPrefix}};
    s.Serve(ctx);
    EXPECT_EQ(ctx.Status(), 301) << c.path;
    EXPECT_EQ(ctx.ResponseHeader("Location"), c.location) << c.path << " prefix " << c.forwardedPrefix;
    EXPECT_EQ(s.globalRuns, 0);
    EXPECT_EQ(s.authRuns, 0);
  }
}

TEST(EngineRedirect, BodyIsAnHtmlEscapedAnchor) {
  Service s;
  Context ctx;
  SetRequest(ctx, "GET", "/crawl/proxy/query/", "a=<b>&c='\"");
  s.Serve(ctx);
  EXPECT_EQ(ctx.ResponseHeader("Location"), "/crawl/proxy/query?a=<b>&c='\"");
  EXPECT_EQ(ctx.Body(), "<a href=\"/crawl/proxy/query?a=&lt;b&gt;&amp;c=&#39;&#34;\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(ctx.ResponseHeader("Content-Type"), "text/html; charset=utf-8");
}

TEST(EngineRedirect, ConnectIsNeverRedirected) {
  http::Engine engine(http::Mode::kRelease);
  engine.Handle("CONNECT", "/tunnel", "Tunnel", {[](Context& c) -> boost::asio::awaitable<void> {
                  c.SetStatus(200);
                  co_return;
                }});
  Context ctx;
  SetRequest(ctx, "CONNECT", "/tunnel/");
  RunSync(engine.Dispatch(ctx));
  EXPECT_EQ(ctx.Status(), 404);
  EXPECT_EQ(ctx.Body(), "404 page not found");
}

TEST(EngineRedirect, SwitchedOffAPathWithASlashTooManyIsNotFound) {
  Service s;
  s.engine.SetRedirectTrailingSlash(false);
  Context ctx;
  SetRequest(ctx, "GET", "/crawl/proxy/query/");
  s.Serve(ctx);
  EXPECT_EQ(ctx.Status(), 404);
  EXPECT_EQ(ctx.Body(), "404 page not found");
  EXPECT_EQ(ctx.ResponseHeader("Location"), "");
}

TEST(EngineDispatch, TheContextNamesTheMatchedRoutesPattern) {
  struct Case {
    const char* path;
    const char* route;
  } cases[] = {{"/crawl/proxy/socks5/fetch", "/crawl/proxy/:scheme/fetch"},
               {"/crawl/proxy/query", "/crawl/proxy/query"},
               {"/crawl/proxy/query/", ""},
               {"/nothing", ""}};
  for (const Case& c : cases) {
    Service s;
    Context ctx;
    SetRequest(ctx, "GET", c.path);
    s.Serve(ctx);
    EXPECT_EQ(ctx.Route(), c.route) << c.path;
    ctx.Reset();
    EXPECT_EQ(ctx.Route(), "");
  }
}

TEST(EngineMode, DebugModeWritesTheWarningRouteLinesAndRedirectLines) {
  CapturedFd out;
  Service s(http::Mode::kDebug, out.fd());
  Context ctx;
  SetRequest(ctx, "GET", "/crawl/proxy/query/", "pk=1");
  s.Serve(ctx);
  EXPECT_EQ(out.Text(),
            "[PROXYDEALER-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
            "[PROXYDEALER-debug]  - using env:\texport PROXYDEALER_MODE=release\n"
            "[PROXYDEALER-debug] GET    /crawl/proxy/:scheme/fetch --> GetProxy (4 handlers)\n"
            "[PROXYDEALER-debug] GET    /crawl/proxy/query        --> GetAllProxy (4 handlers)\n"
            "[PROXYDEALER-debug] GET    /crawl/proxy/getips       --> GetAllProxyIp (4 handlers)\n"
            "[PROXYDEALER-debug] redirecting request 301: /crawl/proxy/query/ --> /crawl/proxy/query?pk=1\n");
}

TEST(EngineMode, ReleaseAndTestModesWriteNothing) {
  for (http::Mode mode : {http::Mode::kRelease, http::Mode::kTest}) {
    CapturedFd out;
    Service s(mode, out.fd());
    Context ctx;
    SetRequest(ctx, "GET", "/crawl/proxy/query/");
    s.Serve(ctx);
    EXPECT_EQ(out.Text(), "");
  }
}

TEST(EngineMode, ReadFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    bool ok;
    http::Mode mode;
  };
  // An unset and an empty variable both mean debug. Other values must match exactly: "Release"
  // fails on its case and " debug" on its leading space. The mode in the rejected rows is a filler
  // that is not compared.
  const Case cases[] = {
      {nullptr, true, http::Mode::kDebug},
      {"", true, http::Mode::kDebug},
      {"debug", true, http::Mode::kDebug},
      {"release", true, http::Mode::kRelease},
      {"test", true, http::Mode::kTest},
      {"Release", false, {}},
      {"prod", false, {}},
      {" debug", false, {}},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("PROXYDEALER_MODE");
    } else {
      ::setenv("PROXYDEALER_MODE", c.value, 1);
    }
    Result<http::Mode> mode = http::ModeFromEnvironment();
    // Ends the test on a mismatch, so value() and error() below are read only when the result
    // really holds that side.
    ASSERT_EQ(mode.ok(), c.ok) << (c.value ? c.value : "(unset)");
    if (c.ok) {
      EXPECT_EQ(mode.value(), c.mode);
    } else {
      // The message must quote the rejected value and list the three accepted ones. c.value is not
      // null here, because the unset case is an accepted one.
      for (std::string_view part : {std::string_view(c.value), std::string_view("debug"), std::string_view("release"),
                                    std::string_view("test")}) {
        EXPECT_NE(mode.error().find(part), std::string::npos) << mode.error();
      }
    }
  }
  ::unsetenv("PROXYDEALER_MODE");
}

}  // namespace
