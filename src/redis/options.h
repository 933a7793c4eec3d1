// How the Redis client reaches Redis and its limits, and reading them from the settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

class Settings;

namespace redis {

// Where the pool lives: one server, a master found through Sentinel, or a Redis Cluster.
enum class Topology : std::uint8_t { kServer, kSentinel, kCluster };

struct Options {
  Topology topology = Topology::kServer;
  std::string address;  // kServer: "host:port", used as given (an IPv6 host carries its own brackets)
  // kSentinel: the monitored master's name, the sentinels asked in turn, and their password.
  std::string sentinelMaster;
  std::vector<std::string> sentinels;
  std::string sentinelPassword;
  std::vector<std::string> clusterSeeds;  // kCluster: nodes asked for the slot map, in turn
  std::string password;                   // the server's (every node's), "" for none
  int64_t db = 0;
  // One shard per worker: 10 connections per logical processor in all, of which one is shared by
  // the worker's non-blocking commands and the rest serve blocking commands. With a cluster, each
  // node a worker talks to has a shard of this size.
  std::size_t poolSizePerShard = 10;
  std::chrono::milliseconds poolTimeout{4000};
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds readTimeout{3000};
  std::chrono::milliseconds writeTimeout{3000};
  std::chrono::milliseconds idleTimeout{5 * 60 * 1000};
  std::chrono::milliseconds idleCheckInterval{60 * 1000};
  std::chrono::seconds keepAlive{5 * 60};
  int maxRetries = 3;
};

// The redis.* settings: exactly one of redis.host/redis.port, redis.sentinel.* and redis.cluster.*
// says where Redis is (none at all keeps the one-server form, which then fails to dial); redis.pwd
// and redis.db apply to the server, the master or every node. Fails with the start-up message.
Result<Options> OptionsFromSettings(const Settings& settings);

}  // namespace redis
