// End-to-end fixture: the real proxydealer binary in a scratch working directory with its own
// conf/config.yaml, talking to a private redis-server.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace e2e {

// A cost-4 hash of the password "s3cret:pass" for the user "tester", as htpasswd -nbB makes it.
inline const std::string kUser = "tester";
inline const std::string kPassword = "s3cret:pass";
inline const std::string kHash = "$2y$04$JMTlz6sl43PAmUm891zxI.Jc8uvtLuTjFiQf/Jb8/KRB8fRMCTjLq";

inline std::string authHeader() { return testsupport::BasicAuthHeader(kUser, kPassword); }

// The configuration text for the given redis section's lines (each indented under "redis:") and
// an HTTP port.
inline std::string configWith(const std::string& redisLines, unsigned short httpPort, const std::string& extra = "") {
  return "redis:\n" + redisLines + "server:\n  host: 127.0.0.1\n  port: \"" + std::to_string(httpPort) +
         "\"\nauth:\n  users:\n    " + kUser + ": \"" + kHash + "\"\n" + extra;
}

// The configuration text for a redis port and an HTTP port.
inline std::string configFor(unsigned short redisPort, unsigned short httpPort, const std::string& extra = "") {
  return configWith("  host: 127.0.0.1\n  port: " + std::to_string(redisPort) + "\n", httpPort, extra);
}

// A YAML flow list of quoted texts: ["a", "b"].
inline std::string yamlList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? ", \"" : "\"") + item + "\"";
  return out + "]";
}

class Service {
 public:
  struct Options {
    std::optional<std::string> config;  // conf/config.yaml content; nullopt: no conf directory
    std::string mode = "release";       // PROXYDEALER_MODE; "" leaves it unset
    std::vector<std::string> env;
    bool waitForPort = true;
    // Words put before the binary's path, e.g. a shell that sets limits and then execs "$0".
    std::vector<std::string> launcher;
    std::size_t stackBytes = 0;  // the process's stack size limit; 0 keeps the test's own
    int stdoutFd = -1;           // the process's standard output, e.g. a pipe; -1: stdout.log
    // Runs on the scratch directory before the process starts (after conf/config.yaml is written).
    std::function<void(const std::string& dir)> prepare;
  };

  Service(Options options, unsigned short httpPort) : port_(httpPort) {
    if (options.config) dir_.WriteFile("conf/config.yaml", *options.config);
    if (options.prepare) options.prepare(dir_.path());
    testsupport::Process::Spec spec;
    spec.argv = options.launcher;
    spec.argv.push_back(PROXYDEALER_BINARY);
    spec.workdir = dir_.path();
    spec.env = options.env;
    spec.stackBytes = options.stackBytes;
    if (!options.mode.empty()) spec.env.push_back("PROXYDEALER_MODE=" + options.mode);
    spec.stdoutPath = dir_.path() + "/stdout.log";
    spec.stdoutFd = options.stdoutFd;
    spec.stderrPath = dir_.path() + "/stderr.log";
    proc_ = std::make_unique<testsupport::Process>(spec);
    if (options.waitForPort) ready_ = testsupport::WaitForPort(port_, std::chrono::seconds(10));
  }

  bool ready() const { return ready_; }
  unsigned short port() const { return port_; }
  testsupport::Process& process() { return *proc_; }
  const testsupport::TempDir& dir() const { return dir_; }
  std::string Stdout() const { return testsupport::ReadFile(dir_.path() + "/stdout.log"); }
  std::string Stderr() const { return testsupport::ReadFile(dir_.path() + "/stderr.log"); }

  std::optional<testsupport::HttpResponse> Get(const std::string& target, std::vector<std::string> headers = {}) {
    return testsupport::Get(port_, target, headers);
  }
  std::optional<testsupport::HttpResponse> AuthGet(const std::string& target) {
    return testsupport::Get(port_, target, {authHeader()});
  }

  // SIGTERM, then the exit status (nullopt if it did not exit in time).
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(25)) {
    proc_->Signal(SIGTERM);
    return proc_->Wait(timeout);
  }

 private:
  unsigned short port_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> proc_;
  bool ready_ = false;
};

// A redis-server plus the service configured against it.
struct Stack {
  testsupport::RedisServer redis;
  unsigned short httpPort = testsupport::FreePort();
  Service service;
  explicit Stack(Service::Options options = {}, const std::string& extraConfig = "")
      : service(withConfig(std::move(options), redis.port(), httpPort, extraConfig), httpPort) {}

 private:
  static Service::Options withConfig(Service::Options o, unsigned short redisPort, unsigned short httpPort,
                                     const std::string& extra) {
    if (!o.config) o.config = configFor(redisPort, httpPort, extra);
    return o;
  }
};

}  // namespace e2e
