// End-to-end: the admin listener of the real binary against a real redis-server: what /metrics
// counts, readiness, the pool's gauges, scrapes under load, and a port it cannot have.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "e2e/seconds_setting.h"
#include "e2e/service.h"
#include "support/exposition.h"

using namespace std::chrono_literals;
using e2e::Service;
using e2e::Stack;

namespace {

// Metrics are labelled with the route's pattern, not the requested path, so fetches for socks5 and
// http count in the same series.
constexpr const char* kFetchRoute = "/crawl/proxy/:scheme/fetch";

// The block is appended to the service's normal configuration. An interval of one second lets the
// pool gauges follow a change well within the ten seconds the tests wait.
std::string adminConfig(unsigned short adminPort) {
  return "admin:\n  host: 127.0.0.1\n  port: \"" + std::to_string(adminPort) + "\"\n  pool_interval: 1\n";
}

// The service with its admin listener on a free port.
struct AdminStack {
  // Must stay above stack: members are initialised in the order they are declared, and stack's
  // initialiser reads this port.
  unsigned short adminPort = testsupport::FreePort();
  Stack stack{{}, adminConfig(adminPort)};
  // The main service has to be ready first, then the admin port gets up to ten seconds of its own
  // to open.
  bool ready() { return stack.service.ready() && testsupport::WaitForPort(adminPort, 10s); }
  std::optional<testsupport::HttpResponse> Admin(const std::string& target) {
    return testsupport::Get(adminPort, target);
  }
  // A failed request or a status other than 200 gives an empty string, so a polling test sees a
  // missing value and tries again instead of reading an absent response.
  std::string Scrape() {
    auto r = Admin("/metrics");
    return r && r->status == 200 ? r->body : "";
  }
};

std::string sample(const std::string& text, const std::string& series) { return testsupport::Sample(text, series); }

// Gives the series exactly as it is looked up, labels in this order: requests("unmatched", 404) is
// proxydealer_http_requests_total{route="unmatched",code="404"}.
std::string requests(const std::string& route, int code) {
  return "proxydealer_http_requests_total{route=\"" + route + "\",code=\"" + std::to_string(code) + "\"}";
}

}  // namespace

// The expected counts are exact totals since start-up, so an extra request before the scrape, even
// a refused one, means adjusting the numbers below.
TEST(AdminListener, MetricsCountExactlyTheRequestsOutcomesAndRefusalsMade) {
  AdminStack s;
  ASSERT_TRUE(s.ready());
  s.stack.redis.Cli({"rpush", "proxy:socks5:pk_3", "a:1", "b:2"});
  const std::string target = "/crawl/proxy/socks5/fetch?pk=3";
  // Three fetches succeed on a list of two because a fetch rotates the list and does not use it
  // up.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.stack.service.AuthGet(target)->status, 200);
  ASSERT_EQ(s.stack.service.AuthGet("/crawl/proxy/http/fetch?pk=9")->status, 500);  // an empty list
  struct Refusal {
    std::vector<std::string> headers;
    const char* reason;
  } refusals[] = {
      {{}, "Authorization header required"},
      {{}, "Authorization header required"},
      {{"Authorization: Bearer x"}, "Invalid authorization format"},
      {{"Authorization: Basic !!!"}, "Invalid authorization"},
      {{"Authorization: Basic " + testsupport::Base64("nocolon")}, "Invalid credentials format"},
      {{testsupport::BasicAuthHeader(e2e::kUser, "wrong")}, "Invalid username or password"},
  };
  // A refusal is answered before any fetch is made, so these six add to the 401 count and to the
  // durations but not to the fetch or Redis command counts.
  for (const Refusal& r : refusals) ASSERT_EQ(s.stack.service.Get(target, r.headers)->status, 401) << r.reason;
  ASSERT_EQ(s.stack.service.Get("/metrics")->status, 404);  // the main listener has no metrics
  // Both 404s come without credentials and are not 401, so a path that matches no route is
  // answered before authentication. They share the "unmatched" label, which keeps arbitrary paths
  // out of the metrics.
  ASSERT_EQ(s.stack.service.Get("/nothing")->status, 404);

  const std::string text = s.Scrape();
  EXPECT_EQ(sample(text, requests(kFetchRoute, 200)), "3") << text;
  EXPECT_EQ(sample(text, requests(kFetchRoute, 500)), "1");
  EXPECT_EQ(sample(text, requests(kFetchRoute, 401)), "6");
  EXPECT_EQ(sample(text, requests("unmatched", 404)), "2");
  // 3 successes, 1 failure and 6 refusals make 10. The two unmatched requests are timed under
  // their own label.
  EXPECT_EQ(sample(text, "proxydealer_http_request_duration_seconds_count{route=\"" + std::string(kFetchRoute) + "\"}"),
            "10");
  EXPECT_EQ(sample(text, R"(proxydealer_fetch_total{scheme="socks5",outcome="handed_out"})"), "3");
  EXPECT_EQ(sample(text, R"(proxydealer_fetch_total{scheme="http",outcome="empty"})"), "1");
  // Each fetch takes with RPOPLPUSH; only the empty list went on to wait with BRPOPLPUSH.
  EXPECT_EQ(sample(text, R"(proxydealer_redis_commands_total{command="RPOPLPUSH",outcome="ok"})"), "3");
  EXPECT_EQ(sample(text, R"(proxydealer_redis_commands_total{command="RPOPLPUSH",outcome="nil"})"), "1");
  EXPECT_EQ(sample(text, R"(proxydealer_redis_commands_total{command="BRPOPLPUSH",outcome="nil"})"), "1");
  EXPECT_EQ(sample(text, "proxydealer_redis_retries_total"), "0");
  EXPECT_EQ(sample(text, "proxydealer_redis_connect_failing"), "0");
  EXPECT_EQ(sample(text, R"(proxydealer_auth_refusals_total{reason="Authorization header required"})"), "2");
  for (const char* reason : {"Invalid authorization format", "Invalid authorization", "Invalid credentials format",
                             "Invalid username or password"}) {
    EXPECT_EQ(sample(text, "proxydealer_auth_refusals_total{reason=\"" + std::string(reason) + "\"}"), "1") << reason;
  }
  // The first good credentials and the wrong password went to bcrypt; the other three were cached.
  EXPECT_EQ(sample(text, "proxydealer_auth_cache_misses_total"), "2");
  // Four requests carried the good credentials: one miss, then three hits. The wrong password is
  // the second miss, and the four refusals with a missing or malformed header never reach the
  // cache.
  EXPECT_EQ(sample(text, "proxydealer_auth_cache_hits_total"), "3");
  // Only the good credentials are kept; the wrong password was checked but leaves no entry.
  EXPECT_EQ(sample(text, "proxydealer_auth_cache_entries"), "1");
  EXPECT_EQ(sample(text, "proxydealer_auth_password_check_duration_seconds_count"), "2");
  EXPECT_EQ(sample(text, "proxydealer_auth_password_checks_in_flight"), "0");

  // Comes after all the counts so that they are still checked on a machine without promtool; only
  // the format check is skipped.
  if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed";
  s.stack.service.dir().WriteFile("scrape.txt", text);
  testsupport::Process::Spec spec;
  // The shell is there for the input redirection, and scrape.txt is found through the working
  // directory. With exec, promtool takes over the shell's process, so Wait gets its exit status
  // directly.
  spec.argv = {"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < scrape.txt"};
  spec.workdir = s.stack.service.dir().path();
  spec.stdoutPath = spec.workdir + "/promtool.out";
  spec.stderrPath = spec.workdir + "/promtool.err";
  testsupport::Process promtool(spec);
  EXPECT_EQ(promtool.Wait(30s), 0) << testsupport::ReadFile(spec.stderrPath) << testsupport::ReadFile(spec.stdoutPath);
}

TEST(AdminListener, AnswersOnlyItsEndpointsWithoutCredentialsAndTheMainListenerIsUnchanged) {
  AdminStack s;
  ASSERT_TRUE(s.ready());
  // Paths are matched exactly, so "/metrics/" is not "/metrics", and the service's own routes do
  // not exist on this port.
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {{"/healthz", 200, "ok"},
               {"/readyz", 200, "ok"},
               {"/nope", 404, "404 page not found"},
               {"/metrics/", 404, "404 page not found"},
               {"/crawl/proxy/socks5/fetch", 404, "404 page not found"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = s.Admin(c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  auto m = s.Admin("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // These requests carry no credentials and still get 404, so the main listener does not know the
  // admin paths at all.
  for (const char* target : {"/metrics", "/healthz", "/readyz"}) {
    auto r = s.stack.service.Get(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_EQ(r->body, "404 page not found");
  }
}

TEST(AdminListener, ReadinessFailsWhileRedisIsDownAndReturnsWithIt) {
  AdminStack s;
  ASSERT_TRUE(s.ready());
  EXPECT_EQ(s.Admin("/readyz")->status, 200);
  s.stack.redis.Stop();
  // The kept connection first fails with its own text ("EOF"); the next check dials, and says so.
  std::string body;
  // The body is kept outside the lambda so that a timeout prints the last answer seen. A 503 alone
  // is not enough: the wait goes on until the text shows a fresh dial that failed.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        auto r = s.Admin("/readyz");
        body = r ? r->body : "";
        return r && r->status == 503 && body.find("dial tcp 127.0.0.1:") != std::string::npos;
      },
      10s))
      << body;
  // Health means only that the process answers, so it stays 200 while Redis is down; readiness
  // alone follows Redis.
  EXPECT_EQ(s.Admin("/healthz")->status, 200);
  s.stack.redis.Start();
  EXPECT_TRUE(testsupport::Eventually([&] { return s.Admin("/readyz")->status == 200; }, 10s));
}

TEST(AdminListener, PoolGaugesMatchTheListsAndHashesAndFollowAChange) {
  AdminStack s;
  ASSERT_TRUE(s.ready());
  auto& redis = s.stack.redis;
  redis.Cli({"rpush", "proxy:http:pk_1", "a:1", "b:2", "c:3"});
  // An expire of 1 is one second after the epoch, so both items are long expired and the expired
  // gauge must equal the item gauge.
  redis.Cli({"hset", "proxy:socks5:items", "a:1", R"({"expire":1,"pk":1})", "b:2", R"({"expire":1,"pk":1})"});
  // All four values are read from one scrape. The success gauge is required as well, so figures
  // beside a failed scan do not pass.
  auto gaugesAre = [&](const std::string& listLength, const std::string& items) {
    const std::string text = s.Scrape();
    return sample(text, R"(proxydealer_pool_list_length{pk="1",scheme="http"})") == listLength &&
           sample(text, R"(proxydealer_pool_items{scheme="socks5"})") == items &&
           sample(text, R"(proxydealer_pool_items_expired{scheme="socks5"})") == items &&
           sample(text, "proxydealer_pool_scan_success") == "1";
  };
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        // The expected values come from Redis itself, here 3 and 2, and are compared as text just
        // as the scrape shows them.
        return gaugesAre(redis.Cli({"llen", "proxy:http:pk_1"}), redis.Cli({"hlen", "proxy:socks5:items"}));
      },
      10s))
      << s.Scrape();
  redis.Cli({"rpush", "proxy:http:pk_1", "d:4"});
  redis.Cli({"hdel", "proxy:socks5:items", "a:1"});
  // One push makes the list 4 long and one delete leaves 1 item. The gauges change only with the
  // next scan, hence the wait.
  EXPECT_TRUE(testsupport::Eventually([&] { return gaugesAre("4", "1"); }, 10s)) << s.Scrape();
}

TEST(AdminListener, ScrapesDuringALoadOfFetchesNeverHoldThemUp) {
  AdminStack s;
  ASSERT_TRUE(s.ready());
  s.stack.redis.Cli({"rpush", "proxy:http:pk_1", "a:1", "b:2", "c:3"});
  // With the credentials already cached, the clients need not start with a password check. This
  // fetch is also the extra one in the final count.
  ASSERT_EQ(s.stack.service.AuthGet("/crawl/proxy/http/fetch?pk=1")->status, 200);  // fills the cache
  constexpr int kClients = 8, kFetches = 40;
  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0};
  std::thread scraper([&] {
    while (!done.load()) {
      // Only scrapes that brought a body count, so a listener that fails under load cannot satisfy
      // the check for at least one.
      if (!s.Scrape().empty()) ++scrapes;
    }
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kFetches; ++i) {
        auto r = s.stack.service.AuthGet("/crawl/proxy/http/fetch?pk=1");
        if (r && r->status == 200) ++ok;
      }
    });
  }
  // The order matters: joining the clients first keeps the scraper running for the whole load, and
  // done must be set before joining it or its loop would never end.
  for (auto& t : clients) t.join();
  done = true;
  scraper.join();
  // Every one of the 8 * 40 = 320 fetches must succeed; a lost or failed one leaves ok short.
  EXPECT_EQ(ok.load(), kClients * kFetches);
  EXPECT_GT(scrapes.load(), 0);
  // Every client has closed its connections by now; the scrapes' own are not counted.
  EXPECT_TRUE(
      testsupport::Eventually([&] { return sample(s.Scrape(), "proxydealer_http_connections_open") == "0"; }, 10s));
  // 320 fetches from the clients plus the one that filled the cache make 321.
  EXPECT_EQ(sample(s.Scrape(), R"(proxydealer_fetch_total{scheme="http",outcome="handed_out"})"),
            std::to_string(kClients * kFetches + 1));
}

TEST(AdminListener, APortItCannotHaveIsLoggedAndTheMainServiceServesOn) {
  // Holds the port for the whole test. Being declared before the stack, it is released only after
  // the service has gone.
  testsupport::TakenPort blocker;
  const unsigned short taken = blocker.port();

  Stack stack({}, adminConfig(taken));
  ASSERT_TRUE(stack.service.ready());
  const std::string expected =
      "error run admin server error:listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: address already in use";
  EXPECT_TRUE(testsupport::Eventually([&] { return stack.service.Stderr().find(expected) != std::string::npos; }, 10s))
      << stack.service.Stderr();
  stack.redis.Cli({"rpush", "proxy:http:pk_1", "a:1"});
  auto r = stack.service.AuthGet("/crawl/proxy/http/fetch?pk=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Failing to open the admin port does not change the exit status of an orderly stop.
  EXPECT_EQ(stack.service.Stop(), 0);
}

TEST(AdminListener, PoolIntervalAcceptsWholeSecondsAndStopsStartUpOnAnythingElse) {
  e2e::ExpectSecondsSettingChecked(
      "admin.pool_interval", {{"1", true}, {"0", false}, {"soon", false}, {"86401", false}},
      [](unsigned short redisPort, unsigned short port, const char* value) {
        return e2e::configFor(
            redisPort, port, "admin:\n  host: 127.0.0.1\n  port: \"0\"\n  pool_interval: " + std::string(value) + "\n");
      });
}
