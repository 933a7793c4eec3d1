// Test support: a stand-in for a sentinel on a free loopback port, for the hostile cases a real
// one cannot be made to produce (a real sentinel refuses a client's PUBLISH of +switch-master).
// It speaks just enough RESP: SENTINEL get-master-addr-by-name, SUBSCRIBE and PING.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class AnnouncingSentinel {
 public:
  // Answers every SENTINEL get-master-addr-by-name of name with master ("host:port"), whatever it
  // has announced, so a look-up never contradicts the last announcement.
  AnnouncingSentinel(std::string name, std::string master);
  ~AnnouncingSentinel();
  AnnouncingSentinel(const AnnouncingSentinel&) = delete;
  AnnouncingSentinel& operator=(const AnnouncingSentinel&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Until a client has subscribed to +switch-master; false after timeout.
  bool WaitSubscribed(std::chrono::milliseconds timeout) const;
  // Announces moves to every subscriber, one per interval: from the master to other, back, and so
  // on, count times (an even count ends at the master). Returns when the last is sent.
  void Flood(const std::string& other, std::size_t count, std::chrono::milliseconds interval);

 private:
  void serve();
  // Answers each whole command in the connection's buffer; false when the connection must close.
  bool answer(int fd, std::string& buffer);

  const std::string name_;
  const std::string master_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe whose write end stops serve()
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::vector<int> subscribers_;
  std::thread thread_;
};

}  // namespace testsupport
