// End-to-end: the three endpoints behind Basic authentication, on the real binary and a real
// redis-server, including a Redis that dies and comes back.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "e2e/service.h"

using namespace std::chrono_literals;
using e2e::Stack;

namespace {

std::string fetchBody(const std::string& url) {
  return R"({"status":"ok","message":"success","data":{"http":")" + url + R"(","https":")" + url + R"("},"error":""})";
}

// A failure keeps the shape of a success, with data as an empty object. The text is pasted in as
// it is, so it must not need JSON escaping.
std::string failureBody(const std::string& error) {
  return R"({"status":"error","message":"failure","data":{},"error":")" + error + R"("})";
}

}  // namespace

TEST(Api, EveryRouteDemandsCredentials) {
  Stack stack;
  ASSERT_TRUE(stack.service.ready());
  // One target for each endpoint; the refusal has to come before the handler, since no list or
  // item exists in Redis here.
  for (const char* target : {"/crawl/proxy/socks5/fetch", "/crawl/proxy/query", "/crawl/proxy/getips"}) {
    SCOPED_TRACE(target);
    auto none = stack.service.Get(target);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    // The challenge header is what makes a browser or HTTP client ask for Basic credentials.
    EXPECT_EQ(none->Header("WWW-Authenticate"), "Basic realm=\"Restricted\"");
    EXPECT_EQ(none->body, failureBody("Authorization header required"));
    auto wrong = stack.service.Get(target, {testsupport::BasicAuthHeader(e2e::kUser, "wrong")});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(wrong->body, failureBody("Invalid username or password"));
  }
}

TEST(Api, FetchRotatesTheListAndLogsTheRequest) {
  Stack stack;
  ASSERT_TRUE(stack.service.ready());
  stack.redis.Cli({"rpush", "proxy:socks5:pk_3", "a:1", "b:2", "c:3"});
  // Each fetch moves the last entry to the front: a b c becomes c a b, then b c a, then a b c
  // again. The fourth answer is therefore c:3 once more.
  for (const char* expected : {"c:3", "b:2", "a:1", "c:3"}) {
    auto r = stack.service.AuthGet("/crawl/proxy/socks5/fetch?pk=3");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->body, fetchBody(std::string("socks5://") + expected));
  }
  // Four moves on three entries leave the list one step past its starting order: c, a, b.
  EXPECT_EQ(stack.redis.Cli({"lrange", "proxy:socks5:pk_3", "0", "-1"}), "c:3\na:1\nb:2");
  // The process has to end before its output is read, so that log lines still held in a buffer
  // have been written.
  ASSERT_EQ(stack.service.Stop(), 0);
  std::string out = stack.service.Stdout();
  // The duration varies, so only its padding and the lack of spaces are checked. The address is
  // right-aligned to 15 characters, the longest an IPv4 address can be.
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(
          R"(\[PROXYDEALER\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 200 \| {0,12}\S+ \| {7}127\.0\.0\.1 \| GET      "/crawl/proxy/socks5/fetch\?pk=3"\n)")))
      << out;
}

TEST(Api, FetchAnswers500WhileRedisIsDownAndRecoversWhenItIsBack) {
  Stack stack;
  ASSERT_TRUE(stack.service.ready());
  stack.redis.Cli({"rpush", "proxy:http:pk_0", "h:1"});
  // Without a pk parameter the fetch uses pk 0, hence the list pk_0 above.
  auto ok = stack.service.AuthGet("/crawl/proxy/http/fetch");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  stack.redis.Stop();
  // Repeated because the first request may still find the connection from before the stop, while
  // later ones have to dial a server that is not there.
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto down = stack.service.AuthGet("/crawl/proxy/http/fetch");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 500);
    EXPECT_NE(down->body.find(R"("status":"error")"), std::string::npos) << down->body;
    // Leaves room for retries but catches a request that hangs until Redis returns.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  }

  stack.redis.Start();
  // Pushing again makes sure the list has an entry, whatever the restarted server kept of the old
  // one.
  stack.redis.Cli({"rpush", "proxy:http:pk_0", "h:2"});
  // Recovery need not show on the very first request, so failures are allowed for up to ten
  // seconds.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        auto r = stack.service.AuthGet("/crawl/proxy/http/fetch");
        return r && r->status == 200;
      },
      10s));
  EXPECT_EQ(stack.service.Stop(), 0);
}

TEST(Api, QueryAndGetipsListThePool) {
  Stack stack;
  ASSERT_TRUE(stack.service.ready());
  long now = static_cast<long>(std::time(nullptr));
  // Builds an item as stored in the hash. Here expire is an absolute time in epoch seconds, unlike
  // in the query's answer.
  auto item = [](const std::string& url, long expire, int pk) {
    return R"({"proxies":{"http":")" + url + R"(","https":")" + url + R"("},"expire":)" + std::to_string(expire) +
           R"(,"pk":)" + std::to_string(pk) + "}";
  };
  stack.redis.Cli({"hset", "proxy:socks5:items", "s1", item("socks5://s1:1080", now + 1000, 1)});
  stack.redis.Cli({"hset", "proxy:http:items", "h1", item("http://h1:80", now + 5000, 2)});

  auto ips = stack.service.AuthGet("/crawl/proxy/getips");
  ASSERT_TRUE(ips);
  EXPECT_EQ(ips->status, 200);
  EXPECT_EQ(ips->body, R"({"status":"ok","message":"success","data":{"http":["h1"],"socks5":["s1"]},"error":""})");

  auto filtered = stack.service.AuthGet("/crawl/proxy/getips?pk=2");
  ASSERT_TRUE(filtered);
  // A scheme with no match for the pk stays in the answer as an empty array, so clients can rely
  // on both keys.
  EXPECT_EQ(filtered->body, R"({"status":"ok","message":"success","data":{"http":["h1"],"socks5":[]},"error":""})");

  auto query = stack.service.AuthGet("/crawl/proxy/query");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, 200);
  // Longest-lived first: the http item, then the socks5 one.
  std::regex shape(
      R"(^\{"status":"ok","message":"success","data":\[\{"expire":(\d+),"expire_time":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}","pk":2,"proxies":\{"http":"http://h1:80","https":"http://h1:80"\}\},\{"expire":(\d+),"expire_time":"[^"]+","pk":1,"proxies":\{"http":"socks5://s1:1080","https":"socks5://s1:1080"\}\}\],"error":""\}$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(query->body, m, shape)) << query->body;
  // The query reports the seconds left, not the stored time, so about 5000 and 1000 are expected.
  // The margin of 5 covers the time that passes between storing and asking.
  EXPECT_NEAR(std::stol(m[1]), 5000, 5);
  EXPECT_NEAR(std::stol(m[2]), 1000, 5);

  // One unreadable item fails the whole query. The filter does not help: pk=1 matches only the
  // socks5 item, yet the broken entry in the http hash still gives 500.
  stack.redis.Cli({"hset", "proxy:http:items", "bad", "not json"});
  auto broken = stack.service.AuthGet("/crawl/proxy/query?pk=1");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_NE(broken->body.find(R"("status":"error")"), std::string::npos);
}
