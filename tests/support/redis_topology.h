// Test support: Redis in the two shapes beside a lone server, a master and replica watched by
// Sentinel and a three-master Redis Cluster, on free loopback ports and stopped on destruction.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/redis_server.h"

namespace testsupport {

// A master, one replica of it and three sentinels monitoring it (quorum 2). The sentinels judge a
// silent master down after one second, so a failover takes a few seconds, not half a minute. The
// constructor returns once every sentinel knows the replica and the other sentinels (or throws).
class SentinelSet {
 public:
  static constexpr std::size_t kSentinels = 3;

  explicit SentinelSet(std::string name = "mymaster");
  ~SentinelSet();
  SentinelSet(const SentinelSet&) = delete;
  SentinelSet& operator=(const SentinelSet&) = delete;

  const std::string& Name() const { return name_; }
  // "127.0.0.1:port" of each sentinel, stopped ones included, in start order.
  std::vector<std::string> SentinelAddrs() const;
  unsigned short SentinelPort(std::size_t i) const { return sentinelPorts_.at(i); }
  RedisServer& Master() { return *master_; }
  RedisServer& Replica() { return *replica_; }

  // The master dies at once (SIGKILL); the sentinels are left to notice.
  void KillMaster();
  // The master's port as the first answering sentinel names it; 0 when none answers.
  unsigned short CurrentMasterPort() const;
  // Until the replica is online at the master and has applied everything written to it so far.
  bool WaitReplicaSynced(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Until the sentinels name the replica as master and it says so itself.
  bool WaitPromoted(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void StopSentinel(std::size_t i);
  // redis-cli against sentinel i.
  std::string SentinelCli(std::size_t i, const std::vector<std::string>& args) const;

 private:
  bool sentinelsAgree() const;

  std::string name_;
  TempDir dir_;
  std::unique_ptr<RedisServer> master_, replica_;
  std::vector<unsigned short> sentinelPorts_;
  std::vector<std::unique_ptr<Process>> sentinels_;
};

// Three masters sharing the 16384 slots as `redis-cli --cluster create` splits them, no replicas.
// Each node's cluster bus listens on its port + 10000, so both ports are free when it starts.
// The constructor returns once every node reports cluster_state:ok and all agree on the slots.
class RedisCluster {
 public:
  static constexpr int kSlots = 16384;
  static constexpr std::size_t kNodes = 3;

  RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // "127.0.0.1:port" of each node.
  std::vector<std::string> Addrs() const;
  RedisServer& Node(std::size_t i) { return *nodes_.at(i); }
  // redis-cli against one node, redirects not followed (a MOVED or ASK comes back as text).
  std::string Cli(std::size_t node, const std::vector<std::string>& args) const;
  // redis-cli -c from node 0: follows MOVED and ASK to wherever the key lives.
  std::string Cli(const std::vector<std::string>& args) const;
  const std::string& NodeIdOf(std::size_t i) const { return ids_.at(i); }
  // The node that serves the slot by its own account; -1 when none claims it.
  int NodeOfSlot(int slot) const;
  int KeySlot(const std::string& key) const;
  int NodeOfKey(const std::string& key) const { return NodeOfSlot(KeySlot(key)); }

  // Moves a slot with its keys to node `to` and tells every node, as an operator resharding would.
  void MoveSlot(int slot, std::size_t to);
  // Leaves the slot half-moved: importing on `to`, migrating on its owner, and the named keys
  // already on `to`, so that the owner answers ASK for them and still serves the others.
  void BeginMigration(int slot, std::size_t to, const std::vector<std::string>& keysToMove);
  // Moves the slot's remaining keys and hands the slot to the migration's target on every node.
  void FinishMigration(int slot);

 private:
  struct Migration {
    std::size_t from, to;
  };
  void migrateKeys(std::size_t from, std::size_t to, const std::vector<std::string>& keys) const;
  bool viewsAgree(int slot, std::size_t owner) const;

  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::vector<std::string> ids_;
  std::map<int, Migration> migrations_;
};

}  // namespace testsupport
