// Test support: a server on a free loopback port that answers RESP commands as a script says, to
// play a Redis that misbehaves (a real one cannot be made to).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedRedis {
 public:
  // Called on the server's thread for each command read, with its arguments (the name as sent)
  // and the number of its connection (0 for the first accepted); returns the bytes to send back,
  // which may be none, or more than one reply.
  using Script = std::function<std::string(const std::vector<std::string>& args, int connection)>;

  explicit ScriptedRedis(Script script);
  ~ScriptedRedis();
  ScriptedRedis(const ScriptedRedis&) = delete;
  ScriptedRedis& operator=(const ScriptedRedis&) = delete;

  unsigned short port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int Connections() const { return accepted_.load(); }
  // Sends bytes to a connection (by its number, as the script is given it) from any thread, in
  // order with the replies the script gives it; false when that connection is gone.
  bool Send(int connection, std::string_view bytes);

 private:
  void serve();

  Script script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;         // guards fdOf_ and every send, so that sends never interleave
  std::map<int, int> fdOf_;  // each open connection's descriptor, by its number
  std::thread thread_;
};

// A bulk string's encoding.
std::string Bulk(const std::string& text);

}  // namespace testsupport
