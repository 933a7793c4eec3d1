// Test support: a private redis-server on a free loopback port, no persistence, stopped by pid.
#include "support/redis_server.h"

#include <signal.h>

#include <stdexcept>

namespace testsupport {

RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  port_ = options_.port ? options_.port : FreePort();
  Start();
}

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Start() {
  if (proc_) return;
  Process::Spec spec;
  spec.argv = {"/usr/bin/redis-server",
               "--port",
               std::to_string(port_),
               "--bind",
               "127.0.0.1",
               "--save",
               "",
               "--appendonly",
               "no",
               "--dir",
               dir_.path(),
               "--daemonize",
               "no"};
  if (!options_.password.empty()) {
    spec.argv.push_back("--requirepass");
    spec.argv.push_back(options_.password);
  }
  spec.stdoutPath = dir_.path() + "/redis.log";
  proc_ = std::make_unique<Process>(spec);
  if (!WaitForPort(port_, std::chrono::seconds(10))) {
    throw std::runtime_error("redis-server did not start on port " + std::to_string(port_));
  }
}

void RedisServer::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  if (!proc_->Wait(std::chrono::seconds(5))) {
    proc_->Signal(SIGKILL);
    proc_->Wait(std::chrono::seconds(5));
  }
  proc_.reset();
}

std::string RedisServer::Cli(const std::vector<std::string>& args, int db) const {
  Process::Spec spec;
  spec.argv = {"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_), "-n", std::to_string(db)};
  if (!options_.password.empty()) {
    spec.argv.push_back("--no-auth-warning");
    spec.argv.push_back("-a");
    spec.argv.push_back(options_.password);
  }
  for (auto& a : args) spec.argv.push_back(a);
  std::string out = dir_.path() + "/cli.out";
  spec.stdoutPath = out;
  Process p(spec);
  p.Wait(std::chrono::seconds(10));
  std::string s = ReadFile(out);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void RedisServer::Freeze() {
  if (proc_) proc_->Signal(SIGSTOP);
}

void RedisServer::Thaw() {
  if (proc_) proc_->Signal(SIGCONT);
}

}  // namespace testsupport
