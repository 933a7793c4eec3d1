// Test support: a stand-in for a Redis node on a loopback port, answering each command as the test
// scripts it, for what a real server never does (a node that redirects without end, say).
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedRedis {
 public:
  // A command's reply, raw RESP ("+OK\r\n"); the command as its words, as a client sends them.
  // Called on the node's own thread, one command after another.
  using Answer = std::function<std::string(const std::vector<std::string>& command)>;

  explicit ScriptedRedis(Answer answer);
  ~ScriptedRedis();
  ScriptedRedis(const ScriptedRedis&) = delete;
  ScriptedRedis& operator=(const ScriptedRedis&) = delete;

  unsigned short port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();

  Answer answer_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written to at destruction, to end serve()
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
