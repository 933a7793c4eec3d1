// Tests of the Redis client against scripted servers that misbehave as a real redis-server never
// does: replies out of step with their commands, replies over their bounds, a cluster node that
// redirects to ever-new addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client_support.h"
#include "metrics/metrics.h"
#include "redis/client.h"
#include "redis/key_slot.h"
#include "redis/topology.h"
#include "support/exposition.h"
#include "support/redis_server.h"
#include "support/scripted_redis.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clienttest::Get;
using clienttest::On;
using clienttest::OptionsFor;
using clienttest::Spawn;
using clienttest::Text;
using redis::Client;
using redis::FieldValues;
using testsupport::RedisServer;

using Clock = std::chrono::steady_clock;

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
