// Test support: a private redis-server on a free loopback port, no persistence, stopped by pid.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

class RedisServer {
 public:
  struct Options {
    std::string password;     // requirepass when not empty
    unsigned short port = 0;  // 0: a free one
    // Lines of redis.conf, e.g. "replicaof 127.0.0.1 6380" or "cluster-enabled yes"; the command
    // line's own settings (port, bind, no persistence, dir) come after them and win.
    std::vector<std::string> extraConfig = {};
  };
  RedisServer() : RedisServer(Options{}) {}
  explicit RedisServer(Options options);
  ~RedisServer();

  unsigned short port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Runs one command through redis-cli and returns its raw output (trimmed of the final newline).
  // args are passed as separate argv entries, so no shell quoting is involved. db selects -n.
  std::string Cli(const std::vector<std::string>& args, int db = 0) const;

  void Stop();
  // Ends the server at once (SIGKILL), as a crashed host would: no shutdown, no goodbye to peers.
  void Kill();
  // Freezes the server (SIGSTOP) and lets it go on (SIGCONT): it holds its connections but answers
  // nothing meanwhile.
  void Freeze();
  void Thaw();
  // Starts again on the same port (after Stop).
  void Start();

 private:
  Options options_;
  unsigned short port_ = 0;
  TempDir dir_;
  std::unique_ptr<Process> proc_;
};

// Runs redis-cli with args (after the program name) and returns its exit status (-1 when it did
// not end within timeout) and its standard output, trimmed of the final newlines. Safe to call
// from several threads at once.
struct CliResult {
  int status = -1;
  std::string out;
};
CliResult RunCli(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testsupport
