// Tests of the Redis client against a real redis-server: commands, handshake, pool, retries, outages.
#include "redis/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client_support.h"
#include "metrics/metrics.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using redis::Client;
using redis::FieldValues;
using testsupport::RedisServer;

using Clock = std::chrono::steady_clock;
using clienttest::Get;
using clienttest::On;
using clienttest::OptionsFor;
using clienttest::Spawn;
using clienttest::Text;

// The text with every run of digits written as "N": error texts name ports that vary.
std::string Digitless(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast matters because isdigit is undefined for negative char values.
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
  // Asking costs a connection itself, so the difference between two readings includes one for the
  // second reading. The tests write that as the last "+ 1" of their expected counts.
  const std::string info = server.Cli({"info", "stats"});
  const std::string_view name = "total_connections_received:";
  const std::size_t at = info.find(name);
  // The number ends at the line break, where atol stops. A missing field gives -1.
  return at == std::string::npos ? -1 : std::atol(info.c_str() + at + name.size());
}

// How many times the server has run a command, from its command statistics.
long CommandCalls(const RedisServer& server, std::string_view command) {
  const std::string stats = server.Cli({"info", "commandstats"});
  // The prefix and ":calls=" enclose the name, so that one command does not match another whose
  // name merely contains it. The name has to be in lower case, as Redis prints it.
  const std::string name = "cmdstat_" + std::string(command) + ":calls=";
  const std::size_t at = stats.find(name);
  // Redis lists only commands that have run, so an absent one counts as zero calls, not as an
  // error.
  return at == std::string::npos ? 0 : std::atol(stats.c_str() + at + name.size());
}

// The process's count of reads that shared another caller's command.
double SharedReads() {
  const std::string text = metrics::Exposition();
  // The leading newline ties the match to the start of a line, which passes over the HELP and TYPE
  // comments that also carry the name. The count belongs to the whole process, so tests compare
  // differences.
  const std::string name = "\nproxydealer_redis_shared_reads_total ";
  const std::size_t at = text.find(name);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + name.size());
}

// The process's count of commands tried again.
double Retries() {
  const std::string text = metrics::Exposition();
  const std::string name = "\nproxydealer_redis_retries_total ";
  const std::size_t at = text.find(name);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + name.size());
}

// Client connections open on the server other than the redis-cli asking.
long OtherClients(const RedisServer& server) {
  const std::string list = server.Cli({"client", "list"});
  long lines = 0;
  // The comparison adds 1 for a newline and 0 otherwise.
  for (char c : list) lines += c == '\n';
  return lines;  // n lines: n+1 clients, one of them the asking redis-cli
}

// Gives each test a server of its own, so keys and counters start fresh. The members are destroyed
// in reverse order: the workers go before the server, and a Client local to a test goes before
// both.
class RedisClientTest : public testing::Test {
 protected:
  RedisServer server_;
  // A single worker makes commands issued together queue on one thread; tests that need more build
  // their own Workers.
  Workers workers_{1};

  void SetUp() override { workers_.Start(); }

  // Source and destination are the same key, which turns the blocking take into a rotation. A dry
  // list costs the full timeout, one second by default.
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
  // From a b c the first take returns c and leaves c a b, the next returns b and leaves b c a,
  // then a restores a b c, and the fourth starts over with c.
  for (int i = 0; i < 4; ++i) got.push_back(Text(Rotate(client, "proxy:socks5:pk_0")));
  EXPECT_EQ(got, (std::vector<std::string>{"c", "b", "a", "c"}));
  EXPECT_EQ(server_.Cli({"lrange", "proxy:socks5:pk_0", "0", "-1"}), "c\na\nb");
}

TEST_F(RedisClientTest, AnEmptyListAnswersNilAfterTheBlockingTimeout) {
  Client client(workers_, OptionsFor(server_.address()));
  const auto start = Clock::now();
  EXPECT_EQ(Text(Rotate(client, "proxy:nosuch:pk_0")), "!redis: nil");
  // Slightly under the one-second timeout, to allow for clock granularity while still proving that
  // the server did block.
  EXPECT_GE(Clock::now() - start, 900ms);
  // The nil reply leaves the connection fit for the next command.
  server_.Cli({"rpush", "proxy:nosuch:pk_0", "x"});
  EXPECT_EQ(Text(Rotate(client, "proxy:nosuch:pk_0")), "x");
  // One open connection after two commands: the nil reply neither cost a connection nor left an
  // extra one behind.
  EXPECT_EQ(OtherClients(server_), 1);
}

TEST_F(RedisClientTest, PassesTheServersErrorForAKeyOfAnotherType) {
  server_.Cli({"set", "proxy:http:pk_0", "text"});
  Client client(workers_, OptionsFor(server_.address()));
  EXPECT_EQ(Text(Rotate(client, "proxy:http:pk_0")),
            "!WRONGTYPE Operation against a key holding the wrong kind of value");
  // The refused command must leave the key as it was.
  EXPECT_EQ(server_.Cli({"get", "proxy:http:pk_0"}), "text");
}

TEST_F(RedisClientTest, ReadsAllFieldsOfAHashAndNothingOfAMissingKey) {
  server_.Cli({"hset", "proxy:http:items", "1.2.3.4", "{\"pk\":1}", "5.6.7.8", "{}"});
  Client client(workers_, OptionsFor(server_.address()));
  auto all = HGetAll(client, "proxy:http:items");
  ASSERT_TRUE(all.ok()) << all.error();
  // The comparison is sensitive to order; a small hash comes back from Redis in the order its
  // fields were set.
  EXPECT_EQ(all.value(), (FieldValues{{"1.2.3.4", "{\"pk\":1}"}, {"5.6.7.8", "{}"}}));
  auto none = HGetAll(client, "proxy:socks5:items");
  ASSERT_TRUE(none.ok()) << none.error();
  // A missing hash is a success without fields, unlike a missing list, which is reported as nil.
  EXPECT_TRUE(none.value().empty());
}

TEST_F(RedisClientTest, ReusesOneConnectionForSequentialCommandsAndClosesItWhenIdle) {
  redis::Options options = OptionsFor(server_.address());
  // With a check every 100 ms, a connection idle for 300 ms should go within about 400 ms; the 5 s
  // allowed below are slack for a slow machine.
  options.idleTimeout = 300ms;
  options.idleCheckInterval = 100ms;
  Client client(workers_, options);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(HGetAll(client, "h").ok());
  EXPECT_EQ(OtherClients(server_), 1);
  EXPECT_TRUE(testsupport::Eventually([&] { return OtherClients(server_) == 0; }, 5s));
  // After the idle close, the next command has to open a connection again without the caller
  // noticing.
  EXPECT_TRUE(HGetAll(client, "h").ok());
}

TEST_F(RedisClientTest, SelectsTheConfiguredDatabase) {
  // The last argument is the database in which redis-cli runs the command.
  server_.Cli({"rpush", "proxy:http:pk_0", "in-db-3"}, 3);
  redis::Options options = OptionsFor(server_.address());
  options.db = 3;
  Client inDb3(workers_, options);
  EXPECT_EQ(Text(Rotate(inDb3, "proxy:http:pk_0")), "in-db-3");
  // The control: database 0 lacks the key, so the first answer can only have come from database 3.
  Client inDb0(workers_, OptionsFor(server_.address()));
  EXPECT_EQ(Text(Rotate(inDb0, "proxy:http:pk_0")), "!redis: nil");
}

TEST(RedisClientAuth, AuthenticatesWithThePasswordAndPassesARefusalOn) {
  RedisServer server(RedisServer::Options{.password = "s3cret"});
  // Stored in database 2, so the first row passes only if both the password and the database
  // selection took effect.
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
    // A new client per row, so that no row can profit from a connection another one authenticated.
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
  // With a single connection, the second command can do nothing but wait, and its 300 ms run out
  // long before the first one's 2 s.
  options.poolSizePerShard = 1;
  options.poolTimeout = 300ms;
  Client client(workers_, options);
  const std::string key = "proxy:empty:pk_0";
  auto slow = Spawn(workers_, 0, [&]() -> asio::awaitable<Result<std::string>> {
    co_return co_await client.BRPopLPush(key, key, 2);
  });
  // Gives the slow take time to get the connection first; in the other order it would be the one
  // to wait.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Text(Rotate(client, "proxy:other:pk_0")), "!redis: connection pool timeout");
  // The caller that gave up must not disturb the command holding the connection.
  EXPECT_EQ(Text(Get(slow)), "!redis: nil");
}

TEST_F(RedisClientTest, ConcurrentTakesFromOneListReceiveDistinctElements) {
  // Two workers instead of the fixture's one, so that takes really run on separate threads through
  // one client.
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
    // Alternates between the workers. The captured key and client outlive the loop further down
    // that waits for all the futures.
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
  // Thirty rotations of a list of thirty pass over each element exactly once, so a set smaller
  // than 30 means that one was handed out twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
}

TEST_F(RedisClientTest, FailsWhileRedisIsDownAndRecoversAfterItsRestart) {
  server_.Cli({"rpush", "l", "v"});
  redis::Options options = OptionsFor(server_.address());
  // Fewer than the five failing commands below, so a failure that kept its place in the pool would
  // soon show as a pool timeout instead of a refused connection.
  options.poolSizePerShard = 2;
  Client client(workers_, options);
  // Opens a connection before the stop, so that the client also has to cope with one that has
  // died.
  ASSERT_EQ(Text(Rotate(client, "l")), "v");
  server_.Stop();
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(Digitless(Text(Rotate(client, "l"))), "!dial tcp N.N.N.N:N: connect: connection refused");
    EXPECT_LT(Clock::now() - start, 5s);
  }
  server_.Start();
  server_.Cli({"rpush", "l", "back"});
  // Tried repeatedly, as the client may still report the outage for a moment. "back" was pushed to
  // the tail, so the first take that succeeds returns it.
  EXPECT_TRUE(testsupport::Eventually([&] { return Text(Rotate(client, "l")) == "back"; }, 5s));
}

TEST_F(RedisClientTest, ReportsAnUnusableAddressAsTheDialerDoes) {
  // A port with no listener, so that connecting to it is refused.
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
      // An expected text ending in a space is an open one, and its start was compared above; the
      // others must match to the end. The IPv6 row is open because its reason depends on whether
      // the machine has IPv6.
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
  // Opens the connection before the count starts, so the first timed-out attempt uses it and adds
  // nothing to the difference.
  ASSERT_TRUE(HGetAll(client, "h").ok());
  const long before = ConnectionsReceived(server_);
  // Four attempts of 150 ms with their pauses fit well within the 1.5 s the server stands still.
  server_.Cli({"client", "pause", "1500", "all"});
  // Four attempts of 150 ms take 600 ms plus the pauses between them.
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
  // Opens the connection that the three failing commands below are expected to keep using.
  ASSERT_EQ(Text(Rotate(client, "l0")), "x");
  long before = ConnectionsReceived(server_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Text(Rotate(client, "s")).substr(0, 10), "!WRONGTYPE");
  // The one connection counted is that of this second reading itself.
  EXPECT_EQ(ConnectionsReceived(server_) - before, 1) << "a plain server error keeps its connection";

  // A replica refuses writes with READONLY: tried 1 + 3 times, each retry on a new connection
  // (the other one is redis-cli's info).
  server_.Cli({"replicaof", "127.0.0.1", std::to_string(testsupport::FreePort())});
  // Read again after the replicaof command, so that its own redis-cli connection is left out of
  // the difference.
  before = ConnectionsReceived(server_);
  EXPECT_EQ(Text(Rotate(client, "l")), "!READONLY You can't write against a read only replica.");
  EXPECT_EQ(ConnectionsReceived(server_) - before, 3 + 1);
  // Makes the server accept writes again.
  server_.Cli({"replicaof", "no", "one"});
}

TEST_F(RedisClientTest, ConcurrentCommandsOfEveryKindShareOneConnectionAndEachGetsItsOwnReply) {
  constexpr int kLists = 16;
  for (int i = 0; i < kLists; ++i) {
    // Two elements per list, so that a take visibly changes the order and the server's side can be
    // checked at the end.
    server_.Cli({"rpush", "list" + std::to_string(i), "a" + std::to_string(i), "b" + std::to_string(i)});
    server_.Cli({"hset", "hash" + std::to_string(i), "f", "v" + std::to_string(i)});
  }
  server_.Cli({"set", "string", "x"});
  Client client(workers_, OptionsFor(server_.address()));
  // Read before the client's first command, so the shared connection itself is part of the
  // difference.
  const long before = ConnectionsReceived(server_);
  // Issued together on one worker, so that they queue behind each other on the shared connection.
  std::vector<std::future<std::optional<std::string>>> futures;
  // Filled in step with `futures`: entry i is the answer expected from command i.
  std::vector<std::string> want;
  // Four commands a round, 64 in all: a list element, a hash, a nil and a server error. Because
  // replies differ in kind and carry the round's number, a reply given to the wrong caller shows
  // up as a mismatch.
  for (int i = 0; i < kLists; ++i) {
    const std::string n = std::to_string(i);
    // `n` is captured by value because it ends with this round, while the coroutine may run later.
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
      // Ten characters are just the "!" and the error's first word.
      co_return Text(co_await client.RPopLPush("string", "string")).substr(0, 10);
    }));
    want.push_back("!WRONGTYPE");
  }
  for (std::size_t i = 0; i < futures.size(); ++i) EXPECT_EQ(Get(futures[i]), want[i]) << "command " << i;
  EXPECT_EQ(ConnectionsReceived(server_) - before, 1 + 1) << "one connection (and redis-cli's info)";
  // list7 began as a7 b7, and its single take moved b7 to the head.
  EXPECT_EQ(server_.Cli({"lrange", "list7", "0", "-1"}), "b7\na7");
}

TEST_F(RedisClientTest, ReadsOfOneHashIssuedTogetherShareOneCommandAndACallerThatLeavesDropsOnlyItself) {
  server_.Cli({"hset", "h", "f1", "v1", "f2", "v2"});
  server_.Cli({"hset", "other", "f", "v"});
  Client client(workers_, OptionsFor(server_.address()));
  ASSERT_TRUE(HGetAll(client, "h").ok());
  // The warm-up read is already counted here, so the differences cover just the reads that follow.
  const long before = CommandCalls(server_, "hgetall");
  const double sharedBefore = SharedReads();
  // The server is frozen, so that the replies come only after one caller has left.
  server_.Freeze();
  auto got = Spawn(workers_, 0, [&]() -> asio::awaitable<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    // The key is taken by value so that the coroutine owns it across its suspension.
    auto read = [&](std::string key) -> asio::awaitable<std::string> {
      Result<FieldValues> r = co_await client.HGetAll(key);
      if (!r.ok()) co_return "!" + r.error();
      std::string text;
      for (const auto [field, value] : r.value()) text.append(field).append("=").append(value).append(";");
      co_return text;
    };
    auto leave = [&]() -> asio::awaitable<std::string> {
      asio::steady_timer soon(co_await asio::this_coro::executor, 200ms);
      // The operator waits for whichever side finishes first and cancels the other. Index 1 is the
      // timer, which wins because the server stands still for longer than 200 ms.
      auto raced = co_await (client.HGetAll("h") || soon.async_wait(asio::use_awaitable));
      co_return raced.index() == 1 ? "left" : "stayed";
    };
    // Started in one go, so that all of them are queued before the next write.
    auto [a, b, c, d, e] = co_await (read("h") && leave() && read("other") && read("h") && read("h"));
    co_return std::vector<std::string>{a, b, c, d, e};
  });
  // Longer than the 200 ms timer, so the leaving caller has gone before any reply can arrive.
  std::this_thread::sleep_for(500ms);
  server_.Thaw();
  EXPECT_EQ(Get(got), (std::vector<std::string>{"f1=v1;f2=v2;", "left", "f=v;", "f1=v1;f2=v2;", "f1=v1;f2=v2;"}));
  // Four callers ask for "h", the one that leaves included, and one for "other": five reads, two
  // commands.
  EXPECT_EQ(CommandCalls(server_, "hgetall") - before, 2) << "one HGETALL per hash";
  // The five callers less the two commands sent leave three that joined a command already queued.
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
  // Opens the shared connection, so that the takes below queue on it rather than wait for a
  // handshake.
  ASSERT_TRUE(HGetAll(client, "h").ok());
  // Write commands wait while the server pauses them, so all of them are in flight on the shared
  // connection when it is killed; the kill itself is not a write command and goes through.
  server_.Cli({"client", "pause", "5000", "write"});
  std::vector<std::future<std::optional<Result<std::string>>>> futures;
  for (int i = 0; i < kCommands; ++i) {
    futures.push_back(Spawn(
        workers_, 0, [&]() -> asio::awaitable<Result<std::string>> { co_return co_await client.RPopLPush("l", "l"); }));
  }
  // Waits until the server reports a pause in force before relying on it.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        return server_.Cli({"info", "clients"}).find("paused_reason:none") == std::string::npos;
      },
      5s));
  // Leaves time for all twenty commands to be written; one sent after the kill would not test the
  // cut.
  std::this_thread::sleep_for(200ms);
  // Read after the polling above, whose number of redis-cli connections is unknown.
  const long before = ConnectionsReceived(server_);
  // skipme spares the asking redis-cli, so the answer "1" also proves that all twenty commands
  // shared one connection.
  EXPECT_EQ(server_.Cli({"client", "kill", "type", "normal", "skipme", "yes"}), "1");
  // The client gets to notice the cut and send its retries while writes are still held back.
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
  // One retry at 200 ms each, so the failures arrive soon after the freeze and well within the 20
  // s allowed below.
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
  // The earlier timeouts must not stick to the client: its next command has to succeed.
  auto again = HGetAll(client, "h");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value().size(), 1u);
}

TEST_F(RedisClientTest, BlockingTakesOnADryListDoNotDelayCommandsOnTheSharedConnection) {
  server_.Cli({"rpush", "full", "x"});
  Client client(workers_, OptionsFor(server_.address()));
  std::vector<std::future<std::optional<Result<std::string>>>> dry;
  // Five takes on a missing list each block for 3 s, while the fifty rotations below run one after
  // another.
  for (int i = 0; i < 5; ++i) {
    dry.push_back(Spawn(workers_, 0, [&]() -> asio::awaitable<Result<std::string>> {
      co_return co_await client.BRPopLPush("dry", "dry", 3);
    }));
  }
  // Each blocking take holds a connection of its own for its 3 s; the shared connection serves on.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Text(On(workers_, 0,
                      [&]() -> asio::awaitable<Result<std::string>> {
                        // Moves the single element of "full" onto its own list, so it never runs
                        // dry and each call returns "x".
                        co_return co_await client.RPopLPush("full", "full");
                      })),
              "x");
  }
  // Waiting zero seconds just polls. All five still pending means that the fifty commands finished
  // while the takes were blocked, instead of queueing behind them.
  for (auto& f : dry) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "a dry take returned early";
  for (auto& f : dry) EXPECT_EQ(Text(Get(f)), "!redis: nil");
}

TEST(RedisClientThreads, RefusesACallerOutsideItsWorkers) {
  Workers mine(1), other(1);
  mine.Start();
  other.Start();
  // The refusal expected below concerns the calling thread, so no server is started for this
  // address.
  Client client(mine, OptionsFor("127.0.0.1:1"));
  // The coroutine runs on a worker of `other`, while the client was built for `mine`; it must
  // answer with an error rather than use its state from a foreign thread.
  auto got = On(other, 0,
                [&]() -> asio::awaitable<Result<std::string>> { co_return co_await client.BRPopLPush("l", "l", 1); });
  EXPECT_EQ(Text(got), "!redis: command issued outside the client's workers");
}

// With the sentinels or the cluster out of reach, each command is tried 1 + maxRetries times and
// pauses only before the retries it makes: none after its last attempt.
TEST(RedisRoutedClient, ANodeOutOfReachFailsTheCommandAfterExactlyItsRetries) {
  Workers workers(1);
  workers.Start();
  const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  struct Case {
    std::string name;
    redis::Topology topology;
    std::size_t keys;  // 0: a single command, else a batch of this many
  };
  const std::vector<Case> cases = {
      {"sentinel, one command", redis::Topology::kSentinel, 0},
      {"sentinel, a batch", redis::Topology::kSentinel, 3},
      {"cluster, one command", redis::Topology::kCluster, 0},
      {"cluster, a batch", redis::Topology::kCluster, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redis::Options options;
    options.topology = c.topology;
    options.sentinelMaster = "pool";
    options.sentinels = {nowhere};
    options.clusterSeeds = {nowhere};
    options.maxRetries = 3;
    Client client(workers, options);
    const double before = Retries();
    if (c.keys == 0) {
      auto got =
          On(workers, 0, [&]() -> asio::awaitable<Result<FieldValues>> { co_return co_await client.HGetAll("h"); });
      EXPECT_FALSE(got.ok());
    } else {
      std::vector<std::string> keys;
      for (std::size_t i = 0; i < c.keys; ++i) keys.push_back("h" + std::to_string(i));
      auto got = On(workers, 0, [&]() -> asio::awaitable<std::vector<Result<FieldValues>>> {
        co_return co_await client.HGetAll(keys);
      });
      ASSERT_EQ(got.size(), c.keys);
      for (const auto& r : got) EXPECT_FALSE(r.ok());
    }
    EXPECT_EQ(Retries() - before, options.maxRetries);
  }
}

}  // namespace
