// Test support: a stand-in for a sentinel on a free loopback port, for the hostile cases a real
// one cannot be made to produce (a real sentinel refuses a client's PUBLISH of +switch-master).
// It speaks just enough RESP: SENTINEL get-master-addr-by-name, SUBSCRIBE and PING.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "support/scripted_redis.h"

namespace testsupport {

class AnnouncingSentinel {
 public:
  // Answers every SENTINEL get-master-addr-by-name of name with master ("host:port"), whatever it
  // has announced, so a look-up never contradicts the last announcement.
  AnnouncingSentinel(std::string name, std::string master);

  std::string address() const { return server_.address(); }

  // Until a client has subscribed to +switch-master; false after timeout.
  bool WaitSubscribed(std::chrono::milliseconds timeout) const;
  // Announces moves to every subscriber, one per interval: from the master to other, back, and so
  // on, count times (an even count ends at the master). Returns when the last is sent.
  void Flood(const std::string& other, std::size_t count, std::chrono::milliseconds interval);

 private:
  std::string answer(const std::vector<std::string>& words, int connection);

  const std::string name_;
  const std::string master_;
  mutable std::mutex mutex_;
  std::vector<int> subscribers_;  // their connections' numbers
  ScriptedRedis server_;          // last: it calls answer as soon as a client connects
};

}  // namespace testsupport
