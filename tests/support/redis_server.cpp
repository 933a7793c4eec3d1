// Test support: a private redis-server on a free loopback port, no persistence, stopped by pid.
#include "support/redis_server.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace testsupport {

// Runs a redis-server child on a loopback port and talks to it through the redis-cli program. The
// constructor settles the port once and Start reuses it, so a server that was stopped or killed
// comes back at the same address. proc_ carries the state: Start does nothing while it is set,
// Stop and Kill clear it, and Freeze, Thaw, Stop and Kill do nothing while it is empty.
RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  port_ = options_.port ? options_.port : FreePort();
  Start();
}

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Start() {
  if (proc_) return;
  Process::Spec spec;
  spec.argv = {"/usr/bin/redis-server"};
  if (!options_.extraConfig.empty()) {
    std::string conf;
    for (const auto& line : options_.extraConfig) conf += line + "\n";
    dir_.WriteFile("redis.conf", conf);
    spec.argv.push_back(dir_.path() + "/redis.conf");
  }
  spec.argv.insert(spec.argv.end(), {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                                     "--appendonly", "no", "--dir", dir_.path(), "--daemonize", "no"});
  if (!options_.password.empty()) {
    spec.argv.push_back("--requirepass");
    spec.argv.push_back(options_.password);
  }
  spec.stdoutPath = dir_.path() + "/redis.log";
  proc_ = std::make_unique<Process>(spec);
  // When this throws out of the constructor, proc_ is destroyed with the other members and takes
  // the child with it.
  if (!WaitForPort(port_, std::chrono::seconds(10))) {
    throw std::runtime_error("redis-server did not start on port " + std::to_string(port_));
  }
}

void RedisServer::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  // A frozen server can't act on SIGTERM until it is continued, so this wait runs out and SIGKILL
  // ends it.
  if (!proc_->Wait(std::chrono::seconds(5))) {
    proc_->Signal(SIGKILL);
    proc_->Wait(std::chrono::seconds(5));
  }
  proc_.reset();
}

void RedisServer::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  proc_->Wait(std::chrono::seconds(5));
  proc_.reset();
}

std::string RedisServer::Cli(const std::vector<std::string>& args, int db) const {
  std::vector<std::string> argv = {"-h", "127.0.0.1", "-p", std::to_string(port_), "-n", std::to_string(db)};
  // Options must precede args, because redis-cli takes the first word that isn't an option as the
  // command.
  if (!options_.password.empty()) argv.insert(argv.end(), {"--no-auth-warning", "-a", options_.password});
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCli(argv).out;
}

CliResult RunCli(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  // One output file per call, so that callers on several threads never read each other's output.
  static std::atomic<unsigned> calls{0};
  static TempDir outputs;
  std::string out = outputs.path() + "/cli-" + std::to_string(calls++) + ".out";
  Process::Spec spec;
  spec.argv = {"/usr/bin/redis-cli"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdoutPath = out;
  CliResult result;
  {
    // The block ends p before the file is read, so a client that ran past timeout is killed and
    // can't still be writing.
    Process p(spec);
    result.status = p.Wait(timeout).value_or(-1);
  }
  result.out = ReadFile(out);
  std::remove(out.c_str());
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result;
}

void RedisServer::Freeze() {
  if (proc_) proc_->Signal(SIGSTOP);
}

void RedisServer::Thaw() {
  if (proc_) proc_->Signal(SIGCONT);
}

}  // namespace testsupport
