// The pool pass against a real redis-server: list lengths, item counts by expiry, the key bound,
// a broken connection, and the list key parsing.
#include "admin/pool_gauges.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;

// Each Redis test seeds its own server through the command line, then drives the pass coroutine to
// completion on a local io_context and compares the returned lists and scheme counts with what was
// seeded. Time reaches the pass as an argument, so expiry results depend on this constant and not
// on the wall clock. The link outlives a single pass, which lets tests run several passes over it
// in turn. Key parsing is checked on its own, without a server.
constexpr int64_t kNow = 1'900'000'000;

// Runs one pass on a private io_context, bounded.
redis::Options target(std::string address, std::string password, int64_t db) {
  redis::Options t;
  t.address = std::move(address);
  t.password = std::move(password);
  t.db = db;
  return t;
}

metrics::PoolPass runPass(redis::Link& link, boost::asio::io_context& io, std::size_t maxKeys = 10'000) {
  auto future = boost::asio::co_spawn(io, admin::PoolPassOnce(link, kNow, maxKeys), boost::asio::use_future);
  io.restart();
  io.run_for(30s);
  if (future.wait_for(0s) != std::future_status::ready) throw std::runtime_error("pass did not finish");
  return future.get();
}

std::string item(int64_t expire) {
  return R"({"proxies":{"http":"x","https":"x"},"expire":)" + std::to_string(expire) + R"(,"pk":1})";
}

// Keyed as "http/1", so comparisons don't depend on the order in which the pass reports lists.
std::map<std::string, int64_t> listLengths(const metrics::PoolPass& pass) {
  std::map<std::string, int64_t> out;
  for (const auto& l : pass.lists) out[l.scheme + "/" + l.pk] = l.length;
  return out;
}

}  // namespace

TEST(PoolPass, ReportsEachListsLengthAndEachSchemesItemsByExpiry) {
  RedisServer redis;
  redis.Cli({"rpush", "proxy:http:pk_1", "a:1", "b:2", "c:3"});
  redis.Cli({"rpush", "proxy:socks5:pk_22", "d:4"});
  redis.Cli({"rpush", "proxy:ftp:pk_3", "e:5", "f:6"});
  redis.Cli({"set", "proxy:http:pk_9", "not a list"});
  redis.Cli({"hset", "proxy:http:items", "a", item(kNow - 1), "b", item(kNow), "c", item(kNow + 1), "d",
             item(kNow + 300), "e", item(kNow + 301), "bad", "{not json"});
  redis.Cli({"hset", "proxy:ftp:items", "e", item(kNow + 10)});
  boost::asio::io_context io;
  redis::Link link(io, target(redis.address(), "", 0));
  const metrics::PoolPass pass = runPass(link, io);
  ASSERT_TRUE(pass.success);
  EXPECT_FALSE(pass.truncated);
  EXPECT_EQ(listLengths(pass), (std::map<std::string, int64_t>{{"ftp/3", 2}, {"http/1", 3}, {"socks5/22", 1}}));
  std::map<std::string, std::array<int64_t, 3>> schemes;
  for (const auto& s : pass.schemes) schemes[s.scheme] = {s.items, s.expiringSoon, s.expired};
  EXPECT_EQ(schemes, (std::map<std::string, std::array<int64_t, 3>>{
                         {"ftp", {1, 1, 0}}, {"http", {6, 2, 2}}, {"socks5", {0, 0, 0}}}));
}

TEST(PoolPass, StopsAtItsBoundOfKeysAndSaysSo) {
  RedisServer redis;
  for (int i = 0; i < 8; ++i) redis.Cli({"rpush", "proxy:http:pk_" + std::to_string(i), "x:1"});
  boost::asio::io_context io;
  redis::Link link(io, target(redis.address(), "", 0));
  metrics::PoolPass pass = runPass(link, io, 5);
  ASSERT_TRUE(pass.success);
  EXPECT_TRUE(pass.truncated);
  EXPECT_EQ(pass.lists.size(), 5u);
  pass = runPass(link, io, 8);
  EXPECT_FALSE(pass.truncated);
  EXPECT_EQ(pass.lists.size(), 8u);
}

TEST(PoolPass, UsesThePasswordAndDatabaseAndRecoversAfterRedisReturns) {
  RedisServer redis(RedisServer::Options{"sesame"});
  redis.Cli({"rpush", "proxy:http:pk_1", "a:1", "b:2"}, 2);
  boost::asio::io_context io;
  redis::Link link(io, target(redis.address(), "sesame", 2));
  EXPECT_EQ(listLengths(runPass(link, io)), (std::map<std::string, int64_t>{{"http/1", 2}}));
  redis.Stop();
  EXPECT_FALSE(runPass(link, io).success);
  redis.Start();  // empty again: nothing is persisted
  redis.Cli({"rpush", "proxy:http:pk_4", "a:1"}, 2);
  EXPECT_EQ(listLengths(runPass(link, io)), (std::map<std::string, int64_t>{{"http/4", 1}}));
  redis::Link wrong(io, target(redis.address(), "wrong", 2));
  EXPECT_FALSE(runPass(wrong, io).success);
}

TEST(PoolPass, ListKeysAreParsedIntoSchemeAndPk) {
  struct Case {
    const char* key;
    std::optional<std::pair<std::string, std::string>> parsed;
  } cases[] = {
      {"proxy:http:pk_1", std::pair<std::string, std::string>{"http", "1"}},
      {"proxy:socks5:pk_", std::pair<std::string, std::string>{"socks5", ""}},
      {"proxy:a:b:pk_7", std::pair<std::string, std::string>{"a:b", "7"}},
      {"proxy::pk_7", std::pair<std::string, std::string>{"", "7"}},
      {"proxy:http:items", std::nullopt},
      {"other:http:pk_1", std::nullopt},
      {"proxy:pk_1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto parsed = admin::ParseListKey(c.key);
    // Stops the test on a mismatch, so that c.parsed holds a value when it is dereferenced below.
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
    if (parsed) {
      EXPECT_EQ(std::make_pair(parsed->scheme, parsed->pk), *c.parsed);
    }
  }
}
