// Tests of the Redis client against a real redis-server: commands, handshake, pool, retries, outages.
#include "redis/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/metrics.h"
#include "redis/key_slot.h"
#include "redis/topology.h"
#include "support/exposition.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/scripted_redis.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using redis::Client;
using redis::FieldValues;
using testsupport::RedisServer;

using Clock = std::chrono::steady_clock;

// Starts make() as a coroutine on one worker; the future holds what it returns (wrapped, as a
// future needs a default-constructible value).
template <class Make>
auto Spawn(Workers& workers, std::size_t worker, Make make) {
  using Value = typename decltype(make())::value_type;
  return asio::co_spawn(
      workers.at(worker),
      [make = std::move(make)]() mutable -> asio::awaitable<std::optional<Value>> { co_return co_await make(); },
      asio::use_future);
}

template <class Value>
Value Get(std::future<std::optional<Value>>& future, std::chrono::seconds limit = 60s) {
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("command did not finish");
  return std::move(*future.get());
}

// Runs make() as a coroutine on one worker and waits, bounded, for what it returns.
template <class Make>
auto On(Workers& workers, std::size_t worker, Make make) {
  auto future = Spawn(workers, worker, std::move(make));
  return Get(future);
}

std::string Text(const Result<std::string>& r) { return r.ok() ? r.value() : "!" + r.error(); }

redis::Options OptionsFor(const std::string& address) {
  redis::Options options;
  options.address = address;
  return options;
}

// The text with every run of digits written as "N": error texts name ports that vary.
std::string Digitless(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      out += text[i];
    } else if (i == 0 || !std::isdigit(static_cast<unsigned char>(text[i - 1]))) {
      out += 'N';
    }
  }
  return out;
}

// The number of connections the server has accepted so far (redis-cli's own included).
long ConnectionsReceived(const RedisServer& server) {
  const std::string info = server.Cli({"info", "stats"});
  const std::string_view name = "total_connections_received:";
  const std::size_t at = info.find(name);
  return at == std::string::npos ? -1 : std::atol(info.c_str() + at + name.size());
}

// How many times the server has run a command, from its command statistics.
long CommandCalls(const RedisServer& server, std::string_view command) {
  const std::string stats = server.Cli({"info", "commandstats"});
  const std::string name = "cmdstat_" + std::string(command) + ":calls=";
  const std::size_t at = stats.find(name);
  return at == std::string::npos ? 0 : std::atol(stats.c_str() + at + name.size());
}

// The process's count of reads that shared another caller's command.
double SharedReads() {
  const std::string text = metrics::Exposition();
  const std::string name = "\nproxydealer_redis_shared_reads_total ";
  const std::size_t at = text.find(name);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + name.size());
}

// Client connections open on the server other than the redis-cli asking.
long OtherClients(const RedisServer& server) {
  const std::string list = server.Cli({"client", "list"});
  long lines = 0;
  for (char c : list) lines += c == '\n';
  return lines;  // n lines: n+1 clients, one of them the asking redis-cli
}

class RedisClientTest : public testing::Test {
 protected:
  RedisServer server_;
  Workers workers_{1};

  void SetUp() override { workers_.Start(); }

  Result<std::string> Rotate(Client& client, const std::string& key, int timeoutSeconds = 1, std::size_t worker = 0) {
    return On(workers_, worker, [&]() -> asio::awaitable<Result<std::string>> {
      co_return co_await client.BRPopLPush(key, key, timeoutSeconds);
    });
  }
  Result<FieldValues> HGetAll(Client& client, const std::string& key) {
    return On(workers_, 0, [&]() -> asio::awaitable<Result<FieldValues>> { co_return co_await client.HGetAll(key); });
  }
};

TEST_F(RedisClientTest, RotatesAListTakingItsTailToItsHead) {
  server_.Cli({"rpush", "proxy:socks5:pk_0", "a", "b", "c"});
  Client client(workers_, OptionsFor(server_.address()));
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(Text(Rotate(client, "proxy:socks5:pk_0")));
  EXPECT_EQ(got, (std::vector<std::string>{"c", "b", "a", "c"}));
  EXPECT_EQ(server_.Cli({"lrange", "proxy:socks5:pk_0", "0", "-1"}), "c\na\nb");
}

TEST_F(RedisClientTest, AnEmptyListAnswersNilAfterTheBlockingTimeout) {
  Client client(workers_, OptionsFor(server_.address()));
  const auto start = Clock::now();
  EXPECT_EQ(Text(Rotate(client, "proxy:nosuch:pk_0")), "!redis: nil");
  EXPECT_GE(Clock::now() - start, 900ms);
  // The nil reply leaves the connection fit for the next command.
  server_.Cli({"rpush", "proxy:nosuch:pk_0", "x"});
  EXPECT_EQ(Text(Rotate(client, "proxy:nosuch:pk_0")), "x");
  EXPECT_EQ(OtherClients(server_), 1);
}

TEST_F(RedisClientTest, PassesTheServersErrorForAKeyOfAnotherType) {
  server_.Cli({"set", "proxy:http:pk_0", "text"});
  Client client(workers_, OptionsFor(server_.address()));
  EXPECT_EQ(Text(Rotate(client, "proxy:http:pk_0")),
            "!WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_EQ(server_.Cli({"get", "proxy:http:pk_0"}), "text");
}

TEST_F(RedisClientTest, ReadsAllFieldsOfAHashAndNothingOfAMissingKey) {
  server_.Cli({"hset", "proxy:http:items", "1.2.3.4", "{\"pk\":1}", "5.6.7.8", "{}"});
  Client client(workers_, OptionsFor(server_.address()));
  auto all = HGetAll(client, "proxy:http:items");
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all.value(), (FieldValues{{"1.2.3.4", "{\"pk\":1}"}, {"5.6.7.8", "{}"}}));
  auto none = HGetAll(client, "proxy:socks5:items");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none.value().empty());
}

TEST_F(RedisClientTest, ReusesOneConnectionForSequentialCommandsAndClosesItWhenIdle) {
  redis::Options options = OptionsFor(server_.address());
  options.idleTimeout = 300ms;
  options.idleCheckInterval = 100ms;
  Client client(workers_, options);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(HGetAll(client, "h").ok());
  EXPECT_EQ(OtherClients(server_), 1);
  EXPECT_TRUE(testsupport::Eventually([&] { return OtherClients(server_) == 0; }, 5s));
  EXPECT_TRUE(HGetAll(client, "h").ok());
}

TEST_F(RedisClientTest, SelectsTheConfiguredDatabase) {
  server_.Cli({"rpush", "proxy:http:pk_0", "in-db-3"}, 3);
  redis::Options options = OptionsFor(server_.address());
  options.db = 3;
  Client inDb3(workers_, options);
  EXPECT_EQ(Text(Rotate(inDb3, "proxy:http:pk_0")), "in-db-3");
  Client inDb0(workers_, OptionsFor(server_.address()));
  EXPECT_EQ(Text(Rotate(inDb0, "proxy:http:pk_0")), "!redis: nil");
}

TEST(RedisClientAuth, AuthenticatesWithThePasswordAndPassesARefusalOn) {
  RedisServer server(RedisServer::Options{.password = "s3cret"});
  server.Cli({"rpush", "l", "v"}, 2);
  Workers workers(1);
  workers.Start();
  struct Case {
    std::string password;
    std::int64_t db;
    std::string want;
  };
  const Case cases[] = {
      {"s3cret", 2, "v"},
      {"wrong", 2, "!WRONGPASS invalid username-password pair or user is disabled."},
      {"", 0, "!NOAUTH Authentication required."},
  };
  for (const auto& c : cases) {
    redis::Options options = OptionsFor(server.address());
    options.password = c.password;
    options.db = c.db;
    Client client(workers, options);
    auto got = On(workers, 0,
                  [&]() -> asio::awaitable<Result<std::string>> { co_return co_await client.BRPopLPush("l", "l", 1); });
    EXPECT_EQ(Text(got), c.want) << c.password;
  }
}

TEST_F(RedisClientTest, TimesOutAWaitingPoolWhileTheOnlyConnectionIsBusy) {
  redis::Options options = OptionsFor(server_.address());
  options.poolSizePerShard = 1;
  options.poolTimeout = 300ms;
  Client client(workers_, options);
  const std::string key = "proxy:empty:pk_0";
  auto slow = Spawn(workers_, 0, [&]() -> asio::awaitable<Result<std::string>> {
    co_return co_await client.BRPopLPush(key, key, 2);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Text(Rotate(client, "proxy:other:pk_0")), "!redis: connection pool timeout");
  EXPECT_EQ(Text(Get(slow)), "!redis: nil");
}

TEST_F(RedisClientTest, ConcurrentTakesFromOneListReceiveDistinctElements) {
  Workers workers(2);
  workers.Start();
  constexpr int kCount = 30;
  std::vector<std::string> items;
  std::vector<std::string> rpush{"rpush", "proxy:socks5:pk_1"};
  for (int i = 0; i < kCount; ++i) rpush.push_back("10.0.0." + std::to_string(i) + ":1080");
  server_.Cli(rpush);
  Client client(workers, OptionsFor(server_.address()));
  const std::string key = "proxy:socks5:pk_1";
  std::vector<std::future<std::optional<Result<std::string>>>> futures;
  for (int i = 0; i < kCount; ++i) {
    futures.push_back(Spawn(workers, i % 2, [&]() -> asio::awaitable<Result<std::string>> {
      co_return co_await client.BRPopLPush(key, key, 1);
    }));
  }
  std::set<std::string> seen;
  for (auto& f : futures) {
    auto r = Get(f);
    ASSERT_TRUE(r.ok()) << r.error();
    seen.insert(r.value());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
}

TEST_F(RedisClientTest, FailsWhileRedisIsDownAndRecoversAfterItsRestart) {
  server_.Cli({"rpush", "l", "v"});
  redis::Options options = OptionsFor(server_.address());
  options.poolSizePerShard = 2;
  Client client(workers_, options);
  ASSERT_EQ(Text(Rotate(client, "l")), "v");
  server_.Stop();
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(Digitless(Text(Rotate(client, "l"))), "!dial tcp N.N.N.N:N: connect: connection refused");
    EXPECT_LT(Clock::now() - start, 5s);
  }
  server_.Start();
  server_.Cli({"rpush", "l", "back"});
  EXPECT_TRUE(testsupport::Eventually([&] { return Text(Rotate(client, "l")) == "back"; }, 5s));
}

TEST_F(RedisClientTest, ReportsAnUnusableAddressAsTheDialerDoes) {
  const std::string port = std::to_string(testsupport::FreePort());
  struct Case {
    std::string address;
    std::string want;  // digitless; only its start for a failed lookup, whose reason varies
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, "!dial tcp N.N.N.N:N: connect: connection refused"},
      {"[::1]:" + port, "!dial tcp [::N]:N: connect: "},
      {"127.0.0.1", "!dial tcp: address N.N.N.N: missing port in address"},
      {"localhost:x", "!dial tcp: lookup tcp/x: unknown port"},
      {"::1:6379", "!dial tcp: address ::N:N: too many colons in address"},
      {"nosuchhost.invalid:6379", "!dial tcp: lookup nosuchhost.invalid: "},
  };
  for (const auto& c : cases) {
    redis::Options options = OptionsFor(c.address);
    options.poolSizePerShard = 1;
    Client client(workers_, options);
    // The second command finds the failing-connect state and gets the same error at once.
    for (int i = 0; i < 2; ++i) {
      const std::string got = Digitless(Text(Rotate(client, "l")));
      EXPECT_EQ(got.substr(0, c.want.size()), c.want);
      if (c.want.back() != ' ') {
        EXPECT_EQ(got, c.want);
      }
    }
  }
}

TEST_F(RedisClientTest, RetriesATimedOutCommandAndThenReportsTheTimeout) {
  redis::Options options = OptionsFor(server_.address());
  options.readTimeout = 150ms;
  Client client(workers_, options);
  ASSERT_TRUE(HGetAll(client, "h").ok());
  const long before = ConnectionsReceived(server_);
  // Four attempts of 150 ms with their pauses fit well within the 1.5 s the server stands still.
  server_.Cli({"client", "pause", "1500", "all"});
  auto got = HGetAll(client, "h");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(Digitless(got.error()), "read tcp N.N.N.N:N->N.N.N.N:N: i/o timeout");
  // Each timed-out attempt closed its connection, so each retry opened one (the other two are
  // redis-cli's: pause and info).
  EXPECT_EQ(ConnectionsReceived(server_) - before, 3 + 2);
}

TEST_F(RedisClientTest, RetriesOnlyTheRetryableServerErrorsAndDropsAReadOnlyConnection) {
  Client client(workers_, OptionsFor(server_.address()));
  server_.Cli({"set", "s", "x"});
  server_.Cli({"rpush", "l0", "x"});
  ASSERT_EQ(Text(Rotate(client, "l0")), "x");
  long before = ConnectionsReceived(server_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Text(Rotate(client, "s")).substr(0, 10), "!WRONGTYPE");
  EXPECT_EQ(ConnectionsReceived(server_) - before, 1) << "a plain server error keeps its connection";

  // A replica refuses writes with READONLY: tried 1 + 3 times, each retry on a new connection
  // (the other one is redis-cli's info).
  server_.Cli({"replicaof", "127.0.0.1", std::to_string(testsupport::FreePort())});
  before = ConnectionsReceived(server_);
  EXPECT_EQ(Text(Rotate(client, "l")), "!READONLY You can't write against a read only replica.");
  EXPECT_EQ(ConnectionsReceived(server_) - before, 3 + 1);
  server_.Cli({"replicaof", "no", "one"});
}

TEST_F(RedisClientTest, ConcurrentCommandsOfEveryKindShareOneConnectionAndEachGetsItsOwnReply) {
  constexpr int kLists = 16;
  for (int i = 0; i < kLists; ++i) {
    server_.Cli({"rpush", "list" + std::to_string(i), "a" + std::to_string(i), "b" + std::to_string(i)});
    server_.Cli({"hset", "hash" + std::to_string(i), "f", "v" + std::to_string(i)});
  }
  server_.Cli({"set", "string", "x"});
  Client client(workers_, OptionsFor(server_.address()));
  const long before = ConnectionsReceived(server_);
  // Issued together on one worker, so that they queue behind each other on the shared connection.
  std::vector<std::future<std::optional<std::string>>> futures;
  std::vector<std::string> want;
  for (int i = 0; i < kLists; ++i) {
    const std::string n = std::to_string(i);
    futures.push_back(Spawn(workers_, 0, [&client, n]() -> asio::awaitable<std::string> {
      co_return Text(co_await client.RPopLPush("list" + n, "list" + n));
    }));
    want.push_back("b" + n);
    futures.push_back(Spawn(workers_, 0, [&client, n]() -> asio::awaitable<std::string> {
      auto got = co_await client.HGetAll("hash" + n);
      co_return got.ok() && got.value().size() == 1
          ? std::string(got.value()[0].first) + "=" + std::string(got.value()[0].second)
          : "!";
    }));
    want.push_back("f=v" + n);
    futures.push_back(Spawn(workers_, 0, [&client, n]() -> asio::awaitable<std::string> {
      co_return Text(co_await client.RPopLPush("empty" + n, "empty" + n));
    }));
    want.push_back("!redis: nil");
    futures.push_back(Spawn(workers_, 0, [&client]() -> asio::awaitable<std::string> {
      co_return Text(co_await client.RPopLPush("string", "string")).substr(0, 10);
    }));
    want.push_back("!WRONGTYPE");
  }
  for (std::size_t i = 0; i < futures.size(); ++i) EXPECT_EQ(Get(futures[i]), want[i]) << "command " << i;
  EXPECT_EQ(ConnectionsReceived(server_) - before, 1 + 1) << "one connection (and redis-cli's info)";
  EXPECT_EQ(server_.Cli({"lrange", "list7", "0", "-1"}), "b7\na7");
}

TEST_F(RedisClientTest, ReadsOfOneHashIssuedTogetherShareOneCommandAndACallerThatLeavesDropsOnlyItself) {
  server_.Cli({"hset", "h", "f1", "v1", "f2", "v2"});
  server_.Cli({"hset", "other", "f", "v"});
  Client client(workers_, OptionsFor(server_.address()));
  ASSERT_TRUE(HGetAll(client, "h").ok());
  const long before = CommandCalls(server_, "hgetall");
  const double sharedBefore = SharedReads();
  // The server is frozen, so that the replies come only after one caller has left.
  server_.Freeze();
  auto got = Spawn(workers_, 0, [&]() -> asio::awaitable<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto read = [&](std::string key) -> asio::awaitable<std::string> {
      Result<FieldValues> r = co_await client.HGetAll(key);
      if (!r.ok()) co_return "!" + r.error();
      std::string text;
      for (const auto [field, value] : r.value()) text.append(field).append("=").append(value).append(";");
      co_return text;
    };
    auto leave = [&]() -> asio::awaitable<std::string> {
      asio::steady_timer soon(co_await asio::this_coro::executor, 200ms);
      auto raced = co_await (client.HGetAll("h") || soon.async_wait(asio::use_awaitable));
      co_return raced.index() == 1 ? "left" : "stayed";
    };
    // Started in one go, so that all of them are queued before the next write.
    auto [a, b, c, d, e] = co_await (read("h") && leave() && read("other") && read("h") && read("h"));
    co_return std::vector<std::string>{a, b, c, d, e};
  });
  std::this_thread::sleep_for(500ms);
  server_.Thaw();
  EXPECT_EQ(Get(got), (std::vector<std::string>{"f1=v1;f2=v2;", "left", "f=v;", "f1=v1;f2=v2;", "f1=v1;f2=v2;"}));
  EXPECT_EQ(CommandCalls(server_, "hgetall") - before, 2) << "one HGETALL per hash";
  EXPECT_EQ(SharedReads() - sharedBefore, 3);
  // Sharing ends with the write: a read issued later is a command of its own.
  ASSERT_TRUE(HGetAll(client, "h").ok());
  EXPECT_EQ(CommandCalls(server_, "hgetall") - before, 3);
}

TEST_F(RedisClientTest, ACutConnectionFailsEveryCommandInFlightAndEachIsRetriedOnce) {
  constexpr int kCommands = 20;
  std::vector<std::string> rpush{"rpush", "l"};
  for (int i = 0; i < kCommands; ++i) rpush.push_back("e" + std::to_string(i));
  server_.Cli(rpush);
  Client client(workers_, OptionsFor(server_.address()));
  ASSERT_TRUE(HGetAll(client, "h").ok());
  // Write commands wait while the server pauses them, so all of them are in flight on the shared
  // connection when it is killed; the kill itself is not a write command and goes through.
  server_.Cli({"client", "pause", "5000", "write"});
  std::vector<std::future<std::optional<Result<std::string>>>> futures;
  for (int i = 0; i < kCommands; ++i) {
    futures.push_back(Spawn(
        workers_, 0, [&]() -> asio::awaitable<Result<std::string>> { co_return co_await client.RPopLPush("l", "l"); }));
  }
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        return server_.Cli({"info", "clients"}).find("paused_reason:none") == std::string::npos;
      },
      5s));
  std::this_thread::sleep_for(200ms);
  const long before = ConnectionsReceived(server_);
  EXPECT_EQ(server_.Cli({"client", "kill", "type", "normal", "skipme", "yes"}), "1");
  std::this_thread::sleep_for(200ms);
  server_.Cli({"client", "unpause"});
  std::set<std::string> seen;
  for (auto& f : futures) {
    auto got = Get(f);
    ASSERT_TRUE(got.ok()) << got.error();
    seen.insert(got.value());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCommands)) << "each element handed out once";
  // The retries shared one new connection (the others are redis-cli's kill, unpause and info).
  EXPECT_EQ(ConnectionsReceived(server_) - before, 1 + 3);
}

TEST_F(RedisClientTest, AFrozenServerFailsTheCommandsInFlightAtTheirDeadlineAndServesAgainOnceThawed) {
  server_.Cli({"hset", "h", "f", "v"});
  redis::Options options = OptionsFor(server_.address());
  options.readTimeout = 200ms;
  options.maxRetries = 1;
  Client client(workers_, options);
  ASSERT_TRUE(HGetAll(client, "h").ok());
  server_.Freeze();
  std::vector<std::future<std::optional<Result<FieldValues>>>> futures;
  for (int i = 0; i < 10; ++i) {
    futures.push_back(
        Spawn(workers_, 0, [&]() -> asio::awaitable<Result<FieldValues>> { co_return co_await client.HGetAll("h"); }));
  }
  for (auto& f : futures) {
    auto got = Get(f, 20s);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(Digitless(got.error()), "read tcp N.N.N.N:N->N.N.N.N:N: i/o timeout");
  }
  server_.Thaw();
  auto again = HGetAll(client, "h");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value().size(), 1u);
}

TEST_F(RedisClientTest, BlockingTakesOnADryListDoNotDelayCommandsOnTheSharedConnection) {
  server_.Cli({"rpush", "full", "x"});
  Client client(workers_, OptionsFor(server_.address()));
  std::vector<std::future<std::optional<Result<std::string>>>> dry;
  for (int i = 0; i < 5; ++i) {
    dry.push_back(Spawn(workers_, 0, [&]() -> asio::awaitable<Result<std::string>> {
      co_return co_await client.BRPopLPush("dry", "dry", 3);
    }));
  }
  // Each blocking take holds a connection of its own for its 3 s; the shared connection serves on.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Text(On(workers_, 0,
                      [&]() -> asio::awaitable<Result<std::string>> {
                        co_return co_await client.RPopLPush("full", "full");
                      })),
              "x");
  }
  for (auto& f : dry) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "a dry take returned early";
  for (auto& f : dry) EXPECT_EQ(Text(Get(f)), "!redis: nil");
}

// What an honest server answers each command with in the scripted tests: every answer names the
// key it was asked for, so a reply handed to the wrong caller shows.
std::string HonestAnswer(const std::vector<std::string>& args) {
  if (args[0] == "hgetall") return "*2\r\n" + testsupport::Bulk("f") + testsupport::Bulk(args[1]);
  if (args[0] == "rpoplpush" || args[0] == "brpoplpush") return testsupport::Bulk(args[1] + ":" + args[0]);
  return "-ERR unknown command\r\n";
}

std::string Shown(const Result<FieldValues>& r) {
  if (!r.ok()) return "!" + r.error();
  std::string text;
  for (const auto [field, value] : r.value()) text.append(field).append("=").append(value).append(";");
  return text;
}

// What the client hands back for a fetch and a listing issued together, then for one command of
// each kind in turn, each on a key of its own.
std::vector<std::string> RunEveryKind(Workers& workers, Client& client) {
  std::vector<std::string> got = On(workers, 0, [&]() -> asio::awaitable<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto listing = [&]() -> asio::awaitable<std::string> { co_return Shown(co_await client.HGetAll("h1")); };
    auto fetch = [&]() -> asio::awaitable<std::string> { co_return Text(co_await client.RPopLPush("l1", "l1")); };
    auto [a, b] = co_await (listing() && fetch());
    co_return std::vector<std::string>{a, b};
  });
  got.push_back(Text(On(
      workers, 0, [&]() -> asio::awaitable<Result<std::string>> { co_return co_await client.RPopLPush("l2", "l2"); })));
  got.push_back(Text(On(workers, 0, [&]() -> asio::awaitable<Result<std::string>> {
    co_return co_await client.BRPopLPush("l3", "l3", 1);
  })));
  got.push_back(Text(On(workers, 0, [&]() -> asio::awaitable<Result<std::string>> {
    co_return co_await client.BRPopLPush("l4", "l4", 1);
  })));
  got.push_back(Shown(
      On(workers, 0, [&]() -> asio::awaitable<Result<FieldValues>> { co_return co_await client.HGetAll("h5"); })));
  return got;
}

TEST(RedisClientOutOfStep, AnExtraReplyDropsTheConnectionAndNoCallerGetsAnotherCommandsAnswer) {
  struct Case {
    const char* name;
    std::string command;  // the first of these is answered with an extra reply
    std::string extra;
  };
  const Case cases[] = {
      // Held until the fetch has arrived, so that the extra reply takes the fetch's place.
      {"an empty array between a listing's answer and the fetch's", "hgetall", "*0\r\n"},
      {"an integer after a fetch's answer", "rpoplpush", ":1\r\n"},
      {"an integer after a blocking take's answer", "brpoplpush", ":1\r\n"},
  };
  const std::vector<std::string> want{"f=h1;",         "l1:rpoplpush",  "l2:rpoplpush",
                                      "l3:brpoplpush", "l4:brpoplpush", "f=h5;"};
  for (const Case& c : cases) {
    std::mutex mutex;
    bool misbehaved = false;
    std::string held;
    testsupport::ScriptedRedis server([&](const std::vector<std::string>& args, int) {
      std::lock_guard lock(mutex);
      if (!misbehaved && args[0] == c.command) {
        misbehaved = true;
        if (c.command == "hgetall") {
          held = HonestAnswer(args) + c.extra;
          return std::string();
        }
        return HonestAnswer(args) + c.extra;
      }
      if (!held.empty()) return std::exchange(held, std::string()) + HonestAnswer(args);
      return HonestAnswer(args);
    });
    Workers workers(1);
    workers.Start();
    Client client(workers, OptionsFor(server.address()));
    EXPECT_EQ(RunEveryKind(workers, client), want) << c.name;
    EXPECT_TRUE(misbehaved) << c.name;
    // The shared connection, the blocking one, and the one that replaced the connection out of step.
    EXPECT_EQ(server.Connections(), 3) << c.name;
  }
}

TEST(RedisClientOutOfStep, AReplyOverItsBoundsFailsAtOnceAndTheNextCommandGetsANewConnection) {
  struct Case {
    const char* name;
    std::string command;
    std::string reply;  // only its start: the rest would never come
    std::string want;
  };
  const Case cases[] = {
      {"a fetch's string of 4 GB", "rpoplpush", "$4000000000\r\n" + std::string(1000, 'x'),
       "!redis: invalid reply: \"$4000000000\": a reply over 64 MiB"},
      {"a listing of 2^31-1 elements", "hgetall", "*2147483647\r\n$1\r\na\r\n",
       "!redis: invalid reply: \"*2147483647\": a reply over 1048576 elements"},
      {"a blocking take's string of 100 MiB", "brpoplpush", "$104857600\r\n",
       "!redis: invalid reply: \"$104857600\": a reply over 64 MiB"},
  };
  for (const Case& c : cases) {
    std::atomic<bool> misbehaved = false;
    testsupport::ScriptedRedis server([&](const std::vector<std::string>& args, int) {
      if (args[0] == c.command && !misbehaved.exchange(true)) return c.reply;
      return HonestAnswer(args);
    });
    Workers workers(1);
    workers.Start();
    Client client(workers, OptionsFor(server.address()));
    std::vector<std::string> got = RunEveryKind(workers, client);
    std::vector<std::string> want{"f=h1;", "l1:rpoplpush", "l2:rpoplpush", "l3:brpoplpush", "l4:brpoplpush", "f=h5;"};
    // Refused at once, not at the reply deadline: the read time-out's text would show instead.
    const std::size_t failed = c.command == "hgetall" ? 0 : c.command == "rpoplpush" ? 1 : 3;
    want[failed] = c.want;
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(RedisClientThreads, RefusesACallerOutsideItsWorkers) {
  Workers mine(1), other(1);
  mine.Start();
  other.Start();
  Client client(mine, OptionsFor("127.0.0.1:1"));
  auto got = On(other, 0,
                [&]() -> asio::awaitable<Result<std::string>> { co_return co_await client.BRPopLPush("l", "l", 1); });
  EXPECT_EQ(Text(got), "!redis: command issued outside the client's workers");
}

// The cluster nodes the process's workers know, as the metrics gauge says.
long ClusterNodes() {
  const std::string text = testsupport::Sample(metrics::Exposition(), "proxydealer_redis_cluster_nodes");
  return text == "absent" ? -1 : std::atol(text.c_str());
}

std::string bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }

// A CLUSTER SLOTS reply: slots 0-8191 on the node at lowPort, 8192-16383 on the one at highPort.
std::string halvesMap(unsigned short lowPort, unsigned short highPort) {
  auto range = [](int start, int end, unsigned short port) {
    return "*3\r\n:" + std::to_string(start) + "\r\n:" + std::to_string(end) + "\r\n*2\r\n" + bulk("127.0.0.1") + ":" +
           std::to_string(port) + "\r\n";
  };
  return "*2\r\n" + range(0, 8191, lowPort) + range(8192, 16383, highPort);
}

// A node that holds half the slots by its slot map but answers every command on a key with MOVED
// to an address it never named before (where nothing listens): the client must not learn without
// end, and the other half, on a sound server, goes on being served.
TEST(RedisClusterClient, ANodeRedirectingToEverNewAddressesLeavesTheNodesKnownBounded) {
  struct Case {
    std::string name;
    bool mapAgain;  // whether the node gives its slot map again after the first time
  } cases[] = {
      {"the map read again forgets the nodes outside it", true},
      {"with no map to be had again, redirects stop being followed at the bound", false},
  };
  // Keys of distinct slots in the hostile node's half, and one in the sound one's.
  std::vector<std::string> hostileKeys;
  std::set<std::uint16_t> slots;
  for (int i = 0; hostileKeys.size() < 2000; ++i) {
    std::string key = "k" + std::to_string(i);
    if (const auto slot = redis::KeySlot(key); slot < 8192 && slots.insert(slot).second) hostileKeys.push_back(key);
  }
  std::string soundKey = "s0";
  for (int i = 1; redis::KeySlot(soundKey) < 8192; ++i) soundKey = "s" + std::to_string(i);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer sound;
    ASSERT_EQ(sound.Cli({"hset", soundKey, "f", "v"}), "1");
    std::atomic<unsigned short> self{0};
    std::atomic<long> named{0};
    std::atomic<long> maps{0};
    testsupport::ScriptedRedis hostile([&](const std::vector<std::string>& command, int) -> std::string {
      if (command.size() == 2 && command[0] == "cluster" && command[1] == "slots") {
        if (maps++ > 0 && !c.mapAgain) return "-ERR no slot map here\r\n";
        return halvesMap(self, sound.port());
      }
      if (command.size() < 2) return "-ERR unknown command\r\n";
      const long n = ++named;
      return "-MOVED " + std::to_string(redis::KeySlot(command[1])) + " 127.1." + std::to_string(n / 256 % 256) + "." +
             std::to_string(n % 256) + ":" + std::to_string(1 + n / 65536) + "\r\n";
    });
    self = hostile.port();

    Workers workers(1);
    workers.Start();
    redis::Options options;
    options.topology = redis::Topology::kCluster;
    options.clusterSeeds = {hostile.address()};
    auto client = std::make_unique<Client>(workers, options);
    const auto hgetall = [&](const std::string& key) {
      return Spawn(workers, 0, [&client, key]() -> asio::awaitable<Result<FieldValues>> {
        co_return co_await client->HGetAll(key);
      });
    };

    // Rounds of commands on the hostile node's keys, each with one on the sound node's, until the
    // hostile node has named well over the bound's worth of addresses.
    long most = 0;
    const auto deadline = Clock::now() + 120s;
    for (std::size_t next = 0; named < static_cast<long>(redis::kMaxClusterNodes) + 1000;) {
      ASSERT_LT(Clock::now(), deadline) << named << " addresses named so far";
      std::vector<std::future<std::optional<Result<FieldValues>>>> round;
      for (int i = 0; i < 200; ++i, ++next) round.push_back(hgetall(hostileKeys[next % hostileKeys.size()]));
      auto soundRead = hgetall(soundKey);
      for (auto& f : round) {
        while (f.wait_for(1ms) != std::future_status::ready) most = std::max(most, ClusterNodes());
        const auto got = Get(f);
        ASSERT_FALSE(got) << "a hostile key was served";
      }
      const auto got = Get(soundRead);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got.value(), (FieldValues{{"f", "v"}}));
      most = std::max(most, ClusterNodes());
    }
    EXPECT_LE(most, static_cast<long>(redis::kMaxClusterNodes));
    EXPECT_GT(most, 0);
    if (c.mapAgain) {
      // The next map read keeps only its own two masters.
      EXPECT_TRUE(testsupport::Eventually(
          [&] {
            auto f = hgetall(soundKey);
            return Get(f).ok() && ClusterNodes() == 2;
          },
          10s))
          << ClusterNodes() << " nodes known";
    }
    client.reset();
    EXPECT_TRUE(testsupport::Eventually([&] { return ClusterNodes() == 0; }, 10s)) << ClusterNodes();
  }
}

}  // namespace
