// Tests of the fetch, query and getips endpoints against a real redis-server, and of the "pk" filter.
#include "proxy/handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/workers.h"
#include "redis/client.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::RedisServer;

constexpr int64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

// Malformed text gives 0, while a well-formed number out of range is held at the nearest int64
// bound. Syntax decides first: twenty nines with a trailing x give 0, not the minimum. Length
// alone is no overflow, as the zero-padded 1 shows.
TEST(ParsePkFilterTest, ReadsASignedDecimalOrZero) {
  struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"3", 3},
      {"-3", -3},
      {"+5", 5},
      {"007", 7},
      {"-0", 0},
      {"", 0},
      {"abc", 0},
      {" 5", 0},
      {"5 ", 0},
      {"+", 0},
      {"-", 0},
      {"++1", 0},
      {"1_000", 0},
      {"0x10", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", std::numeric_limits<int64_t>::min()},
      {"-99999999999999999999x", 0},
      {"00000000000000000000000000001", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::ParsePkFilter(c.text), c.want) << "\"" << c.text << "\"";
}

// Copied out of the request context, which lives only as long as one Call.
struct Reply {
  int status = 0;
  std::string body;
  bool aborted = false;
};

using Endpoint = asio::awaitable<void> (proxy::Api::*)(http::Context&);

// The data goes in as ready JSON text, and bodies are compared as whole strings, so the tests also
// pin the member order and the absence of spaces.
std::string Ok(const std::string& data) {
  return R"({"status":"ok","message":"success","data":)" + data + R"(,"error":""})";
}
// The text is inserted unescaped, so an expected error must already be in its JSON-escaped form.
std::string Failed(const std::string& text) {
  return R"({"status":"error","message":"failure","data":{},"error":")" + text + R"("})";
}

// One redis-server, one worker and one client for the whole suite; each test starts from an
// empty database.
class ProxyApiTest : public testing::Test {
 protected:
  // The zone is set to UTC first because the expected expire_time texts are written in it; tzset
  // makes the C library take up the changed variable.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    server_ = new RedisServer();
    workers_ = new Workers(1);
    workers_->Start();
    redis::Options options;
    options.address = server_->address();
    client_ = new redis::Client(*workers_, options);
  }
  static void TearDownTestSuite() {
    delete client_;  // before the workers: its shutdown runs on them
    workers_->Stop();
    delete workers_;
    delete server_;
  }
  void SetUp() override {
    server_->Cli({"flushall"});
    api_ = std::make_unique<proxy::Api>(*client_);
    // With the clock fixed, remaining lifetimes are exact: an item stored with kNow + 100 must be
    // listed with expire 100.
    api_->now = [] { return kNow; };
  }

  // Runs one endpoint on the worker as the route's only stage, with the scheme path parameter and
  // the raw query text (nullptr: no query at all).
  Reply Call(Endpoint endpoint, const char* rawQuery = nullptr, const std::string& scheme = "socks5") {
    http::Context ctx;
    ctx.method = "GET";
    // The path ends in "fetch" for the listings too; the endpoint is reached through the member
    // pointer, so the path does not select it.
    ctx.path = "/crawl/proxy/" + scheme + "/fetch";
    ctx.rawQuery = rawQuery ? rawQuery : "";
    proxy::Api& api = *api_;
    http::Chain chain{[&api, endpoint](http::Context& c) { return (api.*endpoint)(c); }};
    ctx.Start(&chain, {{"scheme", scheme}});
    auto done = asio::co_spawn(workers_->at(0), ctx.Next(), asio::use_future);
    // Waiting here keeps the context and chain, both locals of this function, alive while the
    // worker uses them, and bounds a hanging endpoint to 30 seconds.
    if (done.wait_for(30s) != std::future_status::ready) throw std::runtime_error("endpoint did not finish");
    // Rethrows in the test an exception that escaped the endpoint's coroutine.
    done.get();
    return {ctx.Status(), ctx.Body(), ctx.IsAborted()};
  }
  Reply Fetch(const char* rawQuery = nullptr, const std::string& scheme = "socks5") {
    return Call(&proxy::Api::GetProxy, rawQuery, scheme);
  }
  Reply Query(const char* rawQuery = nullptr) { return Call(&proxy::Api::GetAllProxy, rawQuery); }
  Reply Getips(const char* rawQuery = nullptr) { return Call(&proxy::Api::GetAllProxyIp, rawQuery); }

  // Builds a stored item, whose expire is an absolute Unix time, whereas the listing reports the
  // seconds left. The url is inserted raw and used for both members.
  static std::string Item(int64_t expire, int64_t pk, const std::string& url) {
    return R"({"proxies":{"http":")" + url + R"(","https":")" + url + R"("},"expire":)" + std::to_string(expire) +
           R"(,"pk":)" + std::to_string(pk) + "}";
  }
  // Writing the same host again replaces its value, which lets a test swap one bad item for the
  // next.
  void Put(const std::string& scheme, const std::string& host, const std::string& value) {
    server_->Cli({"hset", "proxy:" + scheme + ":items", host, value});
  }

  // Static because gtest makes a new fixture object for each test, while these three serve the
  // whole suite.
  static RedisServer* server_;
  static Workers* workers_;
  static redis::Client* client_;
  std::unique_ptr<proxy::Api> api_;
};

RedisServer* ProxyApiTest::server_ = nullptr;
Workers* ProxyApiTest::workers_ = nullptr;
redis::Client* ProxyApiTest::client_ = nullptr;

std::string FetchData(const std::string& url) { return R"({"http":")" + url + R"(","https":")" + url + R"("})"; }

// Elements come from the tail, and taking one does not use it up: with a, b, c in the list the
// fetches give c, b, a and then c again.
TEST_F(ProxyApiTest, FetchTakesTheListElementsInTurn) {
  server_->Cli({"rpush", "proxy:socks5:pk_0", "a:1", "b:2", "c:3"});
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    Reply r = Fetch();
    EXPECT_EQ(r.status, 200);
    bodies.push_back(r.body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{Ok(FetchData("socks5://c:3")), Ok(FetchData("socks5://b:2")),
                                              Ok(FetchData("socks5://a:1")), Ok(FetchData("socks5://c:3"))}));
}

// The pk text becomes part of the list key without being read as a number, so "1" and "01" name
// different lists. Without a pk parameter the key ends in 0; with an empty one it ends in nothing.
// Of two pk parameters the first counts.
TEST_F(ProxyApiTest, FetchUsesSchemeAndPkTextsAsSent) {
  server_->Cli({"rpush", "proxy:socks5:pk_0", "zero"});
  server_->Cli({"rpush", "proxy:socks5:pk_1", "one"});
  server_->Cli({"rpush", "proxy:socks5:pk_01", "zero-one"});
  server_->Cli({"rpush", "proxy:socks5:pk_", "empty"});
  server_->Cli({"rpush", "proxy:https:pk_0", "tls"});
  struct {
    const char* query;
    std::string scheme;
    std::string url;
  } cases[] = {
      {nullptr, "socks5", "socks5://zero"},
      {"x=1", "socks5", "socks5://zero"},
      {"pk=1", "socks5", "socks5://one"},
      {"pk=01", "socks5", "socks5://zero-one"},
      {"pk=", "socks5", "socks5://empty"},
      {"pk", "socks5", "socks5://empty"},
      {"pk=01&pk=1", "socks5", "socks5://zero-one"},
      {nullptr, "https", "https://tls"},
  };
  for (const auto& c : cases) {
    Reply r = Fetch(c.query, c.scheme);
    EXPECT_EQ(r.body, Ok(FetchData(c.url))) << (c.query ? c.query : "(no query)");
  }
}

TEST_F(ProxyApiTest, FetchEscapesTheUrlText) {
  server_->Cli({"rpush", "proxy:socks5:pk_0", "a<b>&c\"d"});
  EXPECT_EQ(Fetch().body, Ok(FetchData(R"(socks5://a\u003cb\u003e\u0026c\"d)")));
}

// An unknown scheme is not refused; it merely names a list that does not exist. The fetch waits
// about a second for an element before it gives up, and the 900 ms bound leaves some slack for
// timing.
TEST_F(ProxyApiTest, FetchFromAMissingListFailsWithRedisNilAfterASecond) {
  auto start = std::chrono::steady_clock::now();
  Reply r = Fetch(nullptr, "sock5");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.body, Failed("redis: nil"));
}

TEST_F(ProxyApiTest, FetchPassesOnTheServerErrorForAKeyOfAnotherType) {
  server_->Cli({"set", "proxy:socks5:pk_0", "x"});
  Reply r = Fetch();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Failed("WRONGTYPE Operation against a key holding the wrong kind of value"));
  // The failed fetch must leave the foreign key as it was.
  EXPECT_EQ(server_->Cli({"get", "proxy:socks5:pk_0"}), "x");
}

// Both schemes appear as empty arrays, not as null or missing members.
TEST_F(ProxyApiTest, ListingsOfAnEmptyPoolAreEmptyLists) {
  EXPECT_EQ(Query().body, Ok("[]"));
  EXPECT_EQ(Getips().body, Ok(R"({"http":[],"socks5":[]})"));
}

// Items are ordered by time left across both hashes, and an expired one is still listed, with a
// negative expire. For h3, 22:13:20 plus 500 seconds is 22:21:40.
TEST_F(ProxyApiTest, QueryListsEveryItemLongestLivedFirst) {
  Put("socks5", "h1", Item(kNow + 100, 1, "socks5://h1:1"));
  Put("socks5", "h2", Item(kNow - 10, 2, "socks5://h2:2"));
  Put("http", "h3", Item(kNow + 500, 1, "http://h3:3"));
  Reply r = Query();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      Ok(R"([{"expire":500,"expire_time":"2023-11-14 22:21:40","pk":1,"proxies":{"http":"http://h3:3","https":"http://h3:3"}},)"
         R"({"expire":100,"expire_time":"2023-11-14 22:15:00","pk":1,"proxies":{"http":"socks5://h1:1","https":"socks5://h1:1"}},)"
         R"({"expire":-10,"expire_time":"2023-11-14 22:13:10","pk":2,"proxies":{"http":"socks5://h2:2","https":"socks5://h2:2"}}])"));
}

TEST_F(ProxyApiTest, QuerySortsManyItemsByRemainingLifetime) {
  std::vector<std::string> args{"hset", "proxy:http:items"};
  for (int i = 0; i < 1200; ++i) {
    args.push_back("host" + std::to_string(i));
    // As 7919 and 1200 share no factor, the product takes each remainder from 0 to 1199 once, in
    // scrambled order. Lifetimes thus run from -600 to 599 without repeats; i = 1 gives 719 - 600
    // = 119.
    args.push_back(Item(kNow + (i * 7919) % 1200 - 600, i % 3, "http://x"));
  }
  server_->Cli(args);
  Reply r = Query();
  ASSERT_EQ(r.status, 200);
  auto data = boost::json::parse(r.body).as_object().at("data").as_array();
  ASSERT_EQ(data.size(), 1200u);
  for (std::size_t i = 1; i < data.size(); ++i) {
    EXPECT_GE(data[i - 1].as_object().at("expire").as_int64(), data[i].as_object().at("expire").as_int64());
  }
}

// The filter value 0 means no filter, so malformed text lists everything and z0 cannot be picked
// out alone. Texts are URL-decoded first: %205 becomes " 5", which is malformed, and %2B5 becomes
// "+5". The overlong positive number is held at the int64 maximum and so finds "max"; the negative
// one is held at the minimum, which no item has.
TEST_F(ProxyApiTest, PkFilterNarrowsBothListings) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct {
    const char* host;
    int64_t pk;
  } items[] = {{"m3", -3}, {"p5", 5}, {"p7", 7}, {"z0", 0}, {"max", kMax}};
  for (const auto& it : items) Put("socks5", it.host, Item(kNow, it.pk, "socks5://" + std::string(it.host)));
  // Kept in sorted order, since the hosts read back are sorted before the comparison; a redis hash
  // promises no order.
  const std::vector<std::string> all{"m3", "max", "p5", "p7", "z0"};
  struct {
    const char* query;
    std::vector<std::string> hosts;
  } cases[] = {
      {nullptr, all},
      {"pk=0", all},
      {"pk=abc", all},
      {"pk=%205", all},
      {"pk=", all},
      {"pk=-3", {"m3"}},
      {"pk=%2B5", {"p5"}},
      {"pk=007", {"p7"}},
      {"pk=99999999999999999999", {"max"}},
      {"pk=-99999999999999999999", {}},
      {"pk=4", {}},
  };
  for (const auto& c : cases) {
    const char* label = c.query ? c.query : "(no query)";
    Reply ips = Getips(c.query);
    ASSERT_EQ(ips.status, 200) << label;
    auto data = boost::json::parse(ips.body).as_object().at("data").as_object();
    EXPECT_TRUE(data.at("http").as_array().empty()) << label;
    std::vector<std::string> hosts;
    for (const auto& h : data.at("socks5").as_array()) hosts.emplace_back(h.as_string());
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, c.hosts) << label;

    Reply listed = Query(c.query);
    ASSERT_EQ(listed.status, 200) << label;
    EXPECT_EQ(boost::json::parse(listed.body).as_object().at("data").as_array().size(), c.hosts.size()) << label;
  }
}

// A JSON null decodes to an item with zero and empty members instead of an error. Its expire is 0
// - 1700000000, its time the epoch, and its pk 0 fails the filter pk=1.
TEST_F(ProxyApiTest, ANullItemIsListedWithZeroMembers) {
  Put("http", "bare", "null");
  EXPECT_EQ(
      Query().body,
      Ok(R"([{"expire":-1700000000,"expire_time":"1970-01-01 00:00:00","pk":0,"proxies":{"http":"","https":""}}])"));
  EXPECT_EQ(Getips().body, Ok(R"({"http":["bare"],"socks5":[]})"));
  EXPECT_EQ(Getips("pk=1").body, Ok(R"({"http":[],"socks5":[]})"));
}

// Decoding comes before filtering, so one bad item fails the whole listing although the good one
// matches pk=1. In "not json" the n opens the literal null, and the o is the first character that
// does not fit.
TEST_F(ProxyApiTest, AMalformedItemFailsBothListingsEvenWhenFilteredOut) {
  Put("socks5", "good", Item(kNow, 1, "socks5://good"));
  struct {
    const char* value;
    const char* error;
  } cases[] = {
      {"not json", "invalid character 'o' in literal"},
      {R"({"pk":"2"})", "json: cannot decode string into field pk of type int64"},
      {R"({"pk":2,"proxies":{"http":80}})", "json: cannot decode number into field proxies.http of type string"},
  };
  for (const auto& c : cases) {
    Put("http", "bad", c.value);
    for (Endpoint e : {&proxy::Api::GetAllProxy, &proxy::Api::GetAllProxyIp}) {
      Reply r = Call(e, "pk=1");
      EXPECT_EQ(r.status, 500) << c.value;
      EXPECT_TRUE(r.aborted);
      EXPECT_EQ(r.body, Failed(c.error)) << c.value;
    }
  }
}

// Both hashes are broken in different ways, so the error text tells which was read first. Once the
// socks5 one is deleted, the error from the http key comes through.
TEST_F(ProxyApiTest, TheSocks5HashIsScannedFirst) {
  Put("socks5", "bad", "{");
  server_->Cli({"set", "proxy:http:items", "x"});
  EXPECT_EQ(Query().body, Failed("unexpected end of JSON input"));
  server_->Cli({"del", "proxy:socks5:items"});
  EXPECT_EQ(Getips().body, Failed("WRONGTYPE Operation against a key holding the wrong kind of value"));
  EXPECT_EQ(Query().status, 500);
}

// The hashes are listed separately and not merged by host, so each scheme keeps its own url and
// expiry.
TEST_F(ProxyApiTest, AHostInBothHashesIsListedUnderEachScheme) {
  Put("socks5", "1.2.3.4", Item(kNow + 2, 0, "socks5://1.2.3.4:1080"));
  Put("http", "1.2.3.4", Item(kNow + 1, 0, "http://1.2.3.4:8080"));
  EXPECT_EQ(Getips().body, Ok(R"({"http":["1.2.3.4"],"socks5":["1.2.3.4"]})"));
  EXPECT_EQ(
      Query().body,
      Ok(R"([{"expire":2,"expire_time":"2023-11-14 22:13:22","pk":0,"proxies":{"http":"socks5://1.2.3.4:1080","https":"socks5://1.2.3.4:1080"}},)"
         R"({"expire":1,"expire_time":"2023-11-14 22:13:21","pk":0,"proxies":{"http":"http://1.2.3.4:8080","https":"http://1.2.3.4:8080"}}])"));
}

TEST_F(ProxyApiTest, ItemKeysMatchWithoutRegardToCase) {
  // The filter has to find "Pk" and the lifetime "EXPIRE", 1700000060 - 1700000000 = 60, while the
  // reply uses lower-case names.
  Put("socks5", "h", R"({"EXPIRE":1700000060,"Pk":4,"PROXIES":{"HTTP":"a","Https":"b"}})");
  EXPECT_EQ(Query("pk=4").body,
            Ok(R"([{"expire":60,"expire_time":"2023-11-14 22:14:20","pk":4,"proxies":{"http":"a","https":"b"}}])"));
}

TEST_F(ProxyApiTest, ListingsEscapeHostsAndUrls) {
  // U+2028 is stored as an escape and must leave as one, not as the raw character. The host is a
  // hash field and not JSON, yet it is escaped in the reply as well.
  Put("socks5", "<h&>", R"({"proxies":{"http":"http://a<b>&c","https":"\u2028"}})");
  EXPECT_EQ(Getips().body, Ok(R"({"http":[],"socks5":["\u003ch\u0026\u003e"]})"));
  std::string body = Query().body;
  EXPECT_NE(body.find(R"("proxies":{"http":"http://a\u003cb\u003e\u0026c","https":"\u2028"})"), std::string::npos)
      << body;
}

// The time left is expire minus now. For the maximum this fits in an int64, but for the minimum it
// would fall below the range, so it is held there. A wrapped result would turn positive and upset
// the order.
TEST_F(ProxyApiTest, ExtremeExpiriesNeitherWrapNorFail) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  Put("socks5", "old", Item(kMin, 0, "a"));
  Put("socks5", "far", Item(kMax, 0, "b"));
  Reply r = Query();
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = boost::json::parse(r.body).as_object().at("data").as_array();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].as_object().at("expire").as_int64(), kMax - kNow);
  EXPECT_EQ(data[1].as_object().at("expire").as_int64(), kMin);  // held at the bound, not wrapped
  EXPECT_EQ(data[0].as_object().at("expire_time").as_string(), "292277026596-12-04 15:30:07");
}

// The C library's local time of t, the way the listing writes it.
std::string LibraryLocalTime(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // The placeholder matches no listed time, so an instant the library cannot convert shows up as a
  // mismatch.
  if (!localtime_r(&tt, &tm)) return "(none)";
  char buf[64];
  // The tm fields count years from 1900 and months from 0.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Seconds east of UTC at t in the zone now in force, so the caller must have set TZ and called
// tzset; localtime_r need not reread the variable itself.
long UtcOffset(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// Compares the listing's local times with the C library's for each zone, at the instants where a
// wrong or outdated offset would show: around changes, on half-hour and hour edges, and at a leap
// second.
TEST_F(ProxyApiTest, ExpireTimesFollowTheZoneAcrossItsOffsetChanges) {
  struct Zone {
    const char* name;
    int64_t from;  // a year in which to look for the zone's offset changes
  } zones[] = {
      {"Europe/Berlin", 1672531200},        // 2023: whole-hour changes on whole UTC hours
      {"Australia/Lord_Howe", 1672531200},  // half-hour changes at half past a UTC hour
      {"America/St_Johns", 1672531200},     // half-hour offset
      {"Asia/Kathmandu", 473385600},        // 1985: from +05:30 to +05:45 at its end
      {"right/Europe/Berlin", 1451606400},  // 2016: leap seconds counted, one at the year's end
  };
  // Runs on an early return from a failed ASSERT too, so later tests find the UTC zone that their
  // expected texts need.
  struct RestoreZone {
    ~RestoreZone() {
      setenv("TZ", "UTC", 1);
      tzset();
    }
  } restore;
  for (const Zone& zone : zones) {
    SCOPED_TRACE(zone.name);
    setenv("TZ", zone.name, 1);
    tzset();
    // Items of the previous zone would otherwise remain in the hash and spoil the size check.
    server_->Cli({"flushall"});
    // Instants around each change of offset (found a day at a time, then to the second), a dense
    // run across days and hours after the first change, and the seconds around 2017-01-01.
    std::vector<int64_t> instants;
    for (int64_t day = zone.from; day < zone.from + 366 * 86400; day += 86400) {
      // Compares the offsets a day apart, so a day that starts and ends with the same offset is
      // skipped.
      if (UtcOffset(day) == UtcOffset(day + 86400)) continue;
      int64_t lo = day, hi = day + 86400;  // the offset differs at hi from that at lo
      // Halves the day while lo keeps the old offset and hi a different one. From 86400 seconds it
      // takes at most 17 rounds, and it ends with hi as the first second of the new offset.
      while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        (UtcOffset(mid) == UtcOffset(lo) ? lo : hi) = mid;
      }
      // Fourteen instants: the change itself, and points at or one second off the half hours and
      // hours around it.
      for (int64_t d : {-7200, -3601, -3600, -1801, -1800, -1, 0, 1, 1799, 1800, 3599, 3600, 3601, 7200}) {
        instants.push_back(hi + d);
      }
      // True only after the first change found, as the run then added takes the count well past
      // 14. The step of 599 seconds, one short of ten minutes, makes the samples drift through the
      // hour instead of hitting the same minutes.
      if (instants.size() == 14) {
        for (int64_t d = -86400; d < 2 * 86400; d += 599) instants.push_back(hi + d);
      }
    }
    // Fails if no change was found, as when the system lacks the zone's data and the library falls
    // back to UTC.
    ASSERT_GE(instants.size(), 14u);
    // Sixty seconds, from 20 before to 39 after 1483228800, the new year in plain Unix time. A
    // "right" zone also counts the 27 leap seconds up to then, which puts its new year at
    // 1483228827, still inside the run.
    for (int64_t t = 1483228780; t < 1483228840; ++t) instants.push_back(t);

    std::vector<std::string> hset = {"hset", "proxy:socks5:items"};
    std::map<int64_t, std::string> want;
    for (int64_t t : instants) {
      // The ranges can overlap; a repeated instant is skipped, so the map and the hash hold the
      // same number of entries.
      if (!want.emplace(t, LibraryLocalTime(t)).second) continue;
      hset.push_back("t" + std::to_string(t));
      hset.push_back(Item(t, 0, "u"));
    }
    server_->Cli(hset);
    Reply r = Query();
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    auto data = boost::json::parse(r.body).as_object().at("data").as_array();
    ASSERT_EQ(data.size(), want.size());
    for (const auto& item : data) {
      // Adding the fixed clock back turns the time left into the stored instant, which finds the
      // expected text whatever the listing order.
      int64_t t = item.as_object().at("expire").as_int64() + kNow;
      EXPECT_EQ(item.as_object().at("expire_time").as_string(), want[t]) << t;
    }
  }
}

TEST_F(ProxyApiTest, AnUnreachableServerFailsTheRequestWithTheClientsText) {
  redis::Options options;
  options.address = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto unreachable = std::make_unique<redis::Client>(*workers_, options);
  // Replaces the Api from SetUp for this test only; the next SetUp builds a new one on the shared
  // client.
  api_ = std::make_unique<proxy::Api>(*unreachable);
  for (Endpoint e : {&proxy::Api::GetProxy, &proxy::Api::GetAllProxy, &proxy::Api::GetAllProxyIp}) {
    Reply r = Call(e);
    EXPECT_EQ(r.status, 500);
    auto reply = boost::json::parse(r.body).as_object();
    EXPECT_EQ(reply.at("status").as_string(), "error");
    // The wording is left open, since it comes from the client; only an empty error text would
    // fail.
    EXPECT_FALSE(reply.at("error").as_string().empty());
  }
}

}  // namespace
