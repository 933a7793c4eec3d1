// Where commands go beyond one server, without sockets: key slots, the slot map, redirects, and the
// redis.* settings that choose between one server, Sentinel and a cluster.
#include "redis/topology.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis/key_slot.h"
#include "redis/options.h"
#include "settings/settings.h"

namespace {

using redis::KeySlot;
using redis::resp::Reply;
using redis::resp::ReplyType;

// Only the text between the first "{" and the next "}" is hashed, provided it is not empty. That
// lets related keys share a slot. The check value 0x31C3 is 12739, already below 16384, so taking
// it modulo the slot count leaves it as it is.
TEST(KeySlot, HashesTheKeyOrItsHashTagAsRedisClusterDoes) {
  // Slots as CLUSTER KEYSLOT gives them.
  struct Case {
    std::string key;
    std::uint16_t slot;
  } cases[] = {
      {"123456789", 12739},  // CRC16/XMODEM's check value 0x31C3
      {"", 0},
      {"proxy:http:pk_1", 7155},
      {"proxy:http:items", 9727},
      {"proxy:https:items", 7425},
      {"{user1000}.following", KeySlot("user1000")},
      {"foo{}{bar}", KeySlot("foo{}{bar}")},  // an empty tag: the whole key counts
      {"foo{{bar}}zap", KeySlot("{bar")},     // the tag runs to the first closing brace
      {"foo{bar}{zap}", KeySlot("bar")},
      {"{unclosed", KeySlot("{unclosed")},
  };
  for (const Case& c : cases) EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
  // Some rows above take their expected slot from KeySlot itself and so show only which keys
  // agree. These two lines tie such results to fixed numbers.
  EXPECT_EQ(KeySlot("foo{}{bar}"), 8363);
  EXPECT_EQ(KeySlot("user1000"), 3443);
}

// This and the next two helpers build reply trees directly, so the slot map tests need neither
// wire bytes nor a Reader.
Reply integer(std::int64_t v) {
  Reply r;
  r.type = ReplyType::kInteger;
  r.integer = v;
  return r;
}
Reply text(std::string s) {
  Reply r;
  r.type = ReplyType::kString;
  r.str = std::move(s);
  return r;
}
Reply array(std::vector<Reply> elements) {
  Reply r;
  r.type = ReplyType::kArray;
  r.elements = std::move(elements);
  return r;
}

// Each range is first slot, last slot, owner, then replicas, and each node is host, port, id. Both
// ends of a range are inclusive, hence the checks at 5460 and 5461.
TEST(SlotMap, ReadsEachRangeOwnerAndStandsInTheAskedHostForAnEmptyOne) {
  const Reply reply = array({
      array({integer(0), integer(5460), array({text("127.0.0.1"), integer(7000), text("id0")}),
             array({text("127.0.0.1"), integer(7003), text("replica")})}),
      array({integer(5461), integer(10922), array({text(""), integer(7001), text("id1")})}),
      array({integer(10923), integer(16000), array({text("127.0.0.1"), integer(7000), text("id0")})}),
  });
  auto map = redis::ParseSlotMap(reply, "10.0.0.9:7001");
  ASSERT_TRUE(map) << map.error();
  // The first and third ranges have the same owner, which is listed once, in order of first
  // appearance. The replica on 7003 is left out. Entries of owner are indexes into this list.
  ASSERT_EQ(map.value().nodes, (std::vector<std::string>{"127.0.0.1:7000", "10.0.0.9:7001"}));
  EXPECT_EQ(map.value().owner[0], 0);
  EXPECT_EQ(map.value().owner[5460], 0);
  EXPECT_EQ(map.value().owner[5461], 1);
  EXPECT_EQ(map.value().owner[16000], 0);
  EXPECT_EQ(map.value().owner[16001], -1);  // served by no node
  EXPECT_EQ(map.value().owner[16383], -1);
}

TEST(SlotMap, RefusesRepliesOfTheWrongShape) {
  // In order: not an array, no ranges at all, an end of 16384 where 16383 is the last slot, a
  // start above the end, an owner that is text instead of an array, and a range without an owner.
  const Reply cases[] = {
      text("OK"),
      array({}),
      array({array({integer(0), integer(16384), array({text("h"), integer(1)})})}),
      array({array({integer(10), integer(5), array({text("h"), integer(1)})})}),
      array({array({integer(0), integer(5), text("h:1")})}),
      array({array({integer(0), integer(5)})}),
  };
  for (const Reply& reply : cases) {
    auto map = redis::ParseSlotMap(reply, "127.0.0.1:7000");
    ASSERT_FALSE(map);
    EXPECT_NE(map.error().find("unusable slot map from 127.0.0.1:7000"), std::string::npos) << map.error();
  }
}

Reply range(std::int64_t start, std::int64_t end, int port) {
  return array({integer(start), integer(end), array({text("127.0.0.1"), integer(port)})});
}

// count single-slot ranges from slot 0 on, the i-th served by port 7000 + i % masters.
Reply singleSlotRanges(std::size_t count, std::size_t masters) {
  std::vector<Reply> ranges;
  ranges.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto slot = static_cast<std::int64_t>(i % redis::kSlotCount);
    ranges.push_back(range(slot, slot, 7000 + static_cast<int>(i % masters)));
  }
  return array(std::move(ranges));
}

TEST(SlotMap, RefusesMoreRangesThanSlotsMoreMastersThanTheBoundAndSharedSlots) {
  struct Case {
    std::string name;
    Reply reply;
    std::size_t masters;  // accepted: how many the map names
    std::string error;    // refused: what the refusal says
  } cases[] = {
      {"a range per slot over three masters", singleSlotRanges(redis::kSlotCount, 3), 3, ""},
      {"the most masters there may be", singleSlotRanges(redis::kMaxClusterNodes, redis::kMaxClusterNodes),
       redis::kMaxClusterNodes, ""},
      {"a range more than slots", singleSlotRanges(redis::kSlotCount + 1, 3), 0,
       "16385 ranges, more than the 16384 slots"},
      {"40,000 ranges", singleSlotRanges(40000, 3), 0, "40000 ranges, more than the 16384 slots"},
      {"a master more than the bound", singleSlotRanges(redis::kMaxClusterNodes + 1, redis::kMaxClusterNodes + 1), 0,
       "more than 1000 masters"},
      // Past 32,767 masters a 16-bit index would wrap to another node or to none.
      {"a master per slot", singleSlotRanges(redis::kSlotCount, redis::kSlotCount), 0, "more than 1000 masters"},
      {"overlapping ranges", array({range(0, 100, 7000), range(50, 200, 7001)}), 0, "two ranges hold slot 50"},
      {"a slot twice, from one master", array({range(9, 9, 7000), range(9, 9, 7000)}), 0, "two ranges hold slot 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = redis::ParseSlotMap(c.reply, "127.0.0.1:7000");
    if (!c.error.empty()) {
      ASSERT_FALSE(map);
      EXPECT_NE(map.error().find("unusable slot map from 127.0.0.1:7000: " + c.error), std::string::npos)
          << map.error();
      continue;
    }
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map.value().nodes.size(), c.masters);
    for (const Reply& r : c.reply.elements) {
      const auto slot = static_cast<std::size_t>(r.elements[0].integer);
      const auto owner = map.value().owner[slot];
      ASSERT_GE(owner, 0) << slot;
      EXPECT_EQ(map.value().nodes[static_cast<std::size_t>(owner)],
                "127.0.0.1:" + std::to_string(r.elements[2].elements[1].integer))
          << slot;
    }
  }
}

// moved tells the two kinds of redirect apart. In Redis Cluster, MOVED means the slot has a new
// owner, while ASK concerns only the next query.
TEST(Redirect, ReadsMovedAndAskAndNothingElse) {
  using redis::Error;
  using redis::Failure;
  auto moved = redis::ParseRedirect(Error{Failure::kServer, "MOVED 3999 127.0.0.1:6381"});
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->moved);
  EXPECT_EQ(moved->slot, 3999);
  EXPECT_EQ(moved->address, "127.0.0.1:6381");
  // The address is kept whole with its brackets, so the colons inside an IPv6 host do not get
  // mixed up with the one before the port.
  auto ask = redis::ParseRedirect(Error{Failure::kServer, "ASK 12 [::1]:7000"});
  ASSERT_TRUE(ask);
  EXPECT_FALSE(ask->moved);
  EXPECT_EQ(ask->address, "[::1]:7000");
  // Refused are another error, slot 16384 (one past the last), a slot that is no number, and an
  // empty address. The last one has valid text but the kind kNetwork: only an error sent by the
  // server can redirect.
  for (const Error& other : {Error{Failure::kServer, "ERR unknown command"}, Error{Failure::kServer, "MOVED 16384 h:1"},
                             Error{Failure::kServer, "MOVED x h:1"}, Error{Failure::kServer, "ASK 1 "},
                             Error{Failure::kNetwork, "MOVED 1 h:1"}}) {
    EXPECT_FALSE(redis::ParseRedirect(other)) << other.text;
  }
}

// Runs both steps, YAML to Settings and Settings to Options. If the second fails, the failure is
// recorded and default Options are returned, so the caller's checks still run.
redis::Options optionsOf(const std::string& yaml) {
  auto settings = Settings::Parse(yaml);
  EXPECT_TRUE(settings) << settings.error();
  auto options = redis::OptionsFromSettings(settings.value());
  EXPECT_TRUE(options) << options.error();
  return options ? options.value() : redis::Options{};
}

// No key names the topology; it follows from which keys are set.
TEST(RedisSettings, ChooseOneServerSentinelOrACluster) {
  const auto server = optionsOf("redis:\n  host: 10.0.0.1\n  port: 6380\n  pwd: pw\n  db: 3\n");
  EXPECT_EQ(server.topology, redis::Topology::kServer);
  EXPECT_EQ(server.address, "10.0.0.1:6380");
  EXPECT_EQ(server.password, "pw");
  EXPECT_EQ(server.db, 3);

  // The sentinels have their own password, while redis.pwd and redis.db keep applying to the data
  // server.
  const auto sentinel = optionsOf(
      "redis:\n  pwd: pw\n  db: 2\n  sentinel:\n    master: mymaster\n    addrs: [\"127.0.0.1:26379\", "
      "\"[::1]:26380\"]\n    pwd: spw\n");
  EXPECT_EQ(sentinel.topology, redis::Topology::kSentinel);
  EXPECT_EQ(sentinel.sentinelMaster, "mymaster");
  EXPECT_EQ(sentinel.sentinels, (std::vector<std::string>{"127.0.0.1:26379", "[::1]:26380"}));
  EXPECT_EQ(sentinel.sentinelPassword, "spw");
  EXPECT_EQ(sentinel.password, "pw");
  EXPECT_EQ(sentinel.db, 2);

  // Addresses may also be one text separated by commas instead of a list. The blank after the
  // comma is not part of the second address.
  const auto cluster = optionsOf("redis:\n  cluster:\n    addrs: \"127.0.0.1:7000, 127.0.0.1:7001\"\n");
  EXPECT_EQ(cluster.topology, redis::Topology::kCluster);
  EXPECT_EQ(cluster.clusterSeeds, (std::vector<std::string>{"127.0.0.1:7000", "127.0.0.1:7001"}));

  // Nothing at all keeps the one-server form, as before.
  EXPECT_EQ(optionsOf("server:\n  port: 80\n").topology, redis::Topology::kServer);
}

// A conflict names the keys that clash, with "both" for two and "all" for three. A lone
// sentinel.master is enough to clash with a cluster, even without sentinel addresses.
TEST(RedisSettings, RefuseTwoWaysAtOnceAndIncompleteOnes) {
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"redis:\n  host: h\n  cluster:\n    addrs: [\"h:1\"]\n", "redis.host and redis.cluster.addrs are both set"},
      {"redis:\n  port: 1\n  sentinel:\n    master: m\n    addrs: [\"h:1\"]\n",
       "redis.port and redis.sentinel.addrs are both set"},
      {"redis:\n  sentinel:\n    master: m\n  cluster:\n    addrs: [\"h:1\"]\n",
       "redis.sentinel.master and redis.cluster.addrs are both set"},
      {"redis:\n  host: h\n  sentinel:\n    addrs: [\"h:1\"]\n  cluster:\n    addrs: [\"h:1\"]\n",
       "redis.host, redis.sentinel.addrs and redis.cluster.addrs are all set"},
      {"redis:\n  sentinel:\n    addrs: [\"h:1\"]\n", "redis.sentinel.master: want"},
      {"redis:\n  sentinel:\n    master: m\n", "redis.sentinel.addrs: want at least one \"host:port\""},
      {"redis:\n  sentinel:\n    master: m\n    addrs: [\"nohost\"]\n",
       "redis.sentinel.addrs: want \"host:port\", got"},
      {"redis:\n  cluster:\n    addrs: []\n", "redis.cluster.addrs: want at least one"},
      {"redis:\n  cluster:\n    addrs: [[\"h:1\"]]\n", "redis.cluster.addrs: want \"host:port\" texts"},
      {"redis:\n  db: 1\n  cluster:\n    addrs: [\"h:1\"]\n", "redis.db: a Redis Cluster has only database 0"},
  };
  for (const Case& c : cases) {
    auto settings = Settings::Parse(c.yaml);
    // The YAML itself must parse, so that the refusal is known to come from OptionsFromSettings.
    ASSERT_TRUE(settings) << c.yaml;
    auto options = redis::OptionsFromSettings(settings.value());
    ASSERT_FALSE(options) << c.yaml;
    // The table holds fragments, so find leaves the rest of the message free to change.
    EXPECT_NE(options.error().find(c.error), std::string::npos) << options.error();
  }
}

}  // namespace
