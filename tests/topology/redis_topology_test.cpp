// The Sentinel and Cluster test fixtures themselves, checked with redis-cli alone: what the
// end-to-end tests of those set-ups rely on (a failover that happens, ASK and MOVED answers).
#include "support/redis_topology.h"

#include <gtest/gtest.h>

#include <set>

using namespace std::chrono_literals;
using testsupport::RedisCluster;
using testsupport::SentinelSet;

// Runs one set through its whole life: steady state, one sentinel lost, master killed, replica
// promoted. The order matters, since the stopped sentinel and the killed master are not brought
// back.
TEST(SentinelSet, SentinelsNameTheMasterAndPromoteTheReplicaWhenItDies) {
  SentinelSet set;
  EXPECT_EQ(set.Name(), "mymaster");
  ASSERT_EQ(set.SentinelAddrs().size(), SentinelSet::kSentinels);
  EXPECT_EQ(set.CurrentMasterPort(), set.Master().port());
  EXPECT_EQ(set.Replica().Cli({"role"}).substr(0, 5), "slave");

  set.Master().Cli({"rpush", "proxy:http:pk_0", "a:1", "b:2"});
  // Replication is asynchronous, and a killed master sends nothing more, so the list must reach
  // the replica before the kill.
  ASSERT_TRUE(set.WaitReplicaSynced());
  EXPECT_EQ(set.Replica().Cli({"lrange", "proxy:http:pk_0", "0", "-1"}), "a:1\nb:2");

  // One sentinel fewer still leaves a quorum, and the others still answer.
  set.StopSentinel(0);
  EXPECT_EQ(set.CurrentMasterPort(), set.Master().port());

  set.KillMaster();
  ASSERT_TRUE(set.WaitPromoted(30s));
  EXPECT_EQ(set.CurrentMasterPort(), set.Replica().port());
  // RPOPLPUSH is a write, which a replica refuses by default, so this shows both the promotion and
  // the surviving data. The last element, b:2, is moved to the front and returned.
  EXPECT_EQ(set.Replica().Cli({"rpoplpush", "proxy:http:pk_0", "proxy:http:pk_0"}), "b:2");
}

TEST(RedisCluster, ThreeNodesShareEverySlotAndMovedKeysStayReadable) {
  RedisCluster cluster;
  ASSERT_EQ(cluster.Addrs().size(), RedisCluster::kNodes);
  std::set<int> owners;
  // An even split gives 0-5460, 5461-10922 and 10923-16383, so 0 and 5000 share an owner, 10000
  // belongs to the second and 16383 to the third.
  for (int slot : {0, 5000, 10000, RedisCluster::kSlots - 1}) owners.insert(cluster.NodeOfSlot(slot));
  EXPECT_EQ(owners, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(cluster.KeySlot("foo"), 12182);
  // When a key has a part in braces, that part alone is hashed.
  EXPECT_EQ(cluster.KeySlot("{proxy}:a"), cluster.KeySlot("{proxy}:b"));
  EXPECT_NE(cluster.NodeIdOf(0), cluster.NodeIdOf(1));

  const std::string key = "proxy:http:pk_7";
  int slot = cluster.KeySlot(key);
  int from = cluster.NodeOfSlot(slot);
  ASSERT_GE(from, 0);
  EXPECT_EQ(cluster.Cli({"rpush", key, "a:1", "b:2", "c:3"}), "3");
  EXPECT_EQ(cluster.Cli(static_cast<std::size_t>(from), {"llen", key}), "3");

  std::size_t to = (static_cast<std::size_t>(from) + 1) % RedisCluster::kNodes;
  cluster.MoveSlot(slot, to);
  EXPECT_EQ(cluster.NodeOfSlot(slot), static_cast<int>(to));
  EXPECT_EQ(cluster.Cli(to, {"lrange", key, "0", "-1"}), "a:1\nb:2\nc:3");
  // The old owner no longer serves the key and names the slot's new place; rfind from 0 tests the
  // start of the reply, as the address after it varies.
  EXPECT_EQ(cluster.Cli(static_cast<std::size_t>(from), {"llen", key}).rfind("MOVED " + std::to_string(slot), 0), 0u);
  EXPECT_EQ(cluster.Cli({"llen", key}), "3");
}

TEST(RedisCluster, AHalfMigratedSlotAnswersAskForMovedKeysUntilTheMoveFinishes) {
  RedisCluster cluster;
  // Two keys in one slot: one goes ahead to the target, the other stays until the end.
  const std::string moved = "{proxy:http:pk_3}:moved", stays = "{proxy:http:pk_3}:stays";
  int slot = cluster.KeySlot(moved);
  auto from = static_cast<std::size_t>(cluster.NodeOfSlot(slot));
  std::size_t to = (from + 2) % RedisCluster::kNodes;
  cluster.Cli({"rpush", moved, "m:1"});
  cluster.Cli({"rpush", stays, "s:1"});

  cluster.BeginMigration(slot, to, {moved});
  EXPECT_EQ(cluster.NodeOfSlot(slot), static_cast<int>(from));
  // For a migrating slot the source serves the keys it still has and answers ASK for the absent
  // ones.
  EXPECT_EQ(cluster.Cli(from, {"lrange", moved, "0", "-1"}).rfind("ASK " + std::to_string(slot), 0), 0u);
  EXPECT_EQ(cluster.Cli(from, {"lrange", stays, "0", "-1"}), "s:1");
  EXPECT_EQ(cluster.Cli(to, {"lrange", moved, "0", "-1"}).rfind("MOVED", 0), 0u);  // without ASKING
  EXPECT_EQ(cluster.Cli({"lrange", moved, "0", "-1"}), "m:1");                     // redis-cli -c asks

  cluster.FinishMigration(slot);
  EXPECT_EQ(cluster.NodeOfSlot(slot), static_cast<int>(to));
  // The key left behind travelled during the finish; the one sent ahead must still be there.
  EXPECT_EQ(cluster.Cli(to, {"lrange", stays, "0", "-1"}), "s:1");
  EXPECT_EQ(cluster.Cli(to, {"lrange", moved, "0", "-1"}), "m:1");
}
