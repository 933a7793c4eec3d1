// Test support: child processes started by the tests themselves, stopped by their process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests on one machine).
unsigned short FreePort();

// A loopback port held by a listening socket of the test's own, so that nothing else can have it.
class TakenPort {
 public:
  TakenPort();
  ~TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// True once 127.0.0.1:port accepts a connection, false after timeout.
bool WaitForPort(unsigned short port, std::chrono::milliseconds timeout);

// A fresh empty directory under /tmp, removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  void WriteFile(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

// A child process with stdout and stderr redirected to files; killed (SIGKILL) on destruction
// if still running.
class Process {
 public:
  struct Spec {
    std::vector<std::string> argv;
    std::string workdir;                 // "" keeps the current one
    std::vector<std::string> env;        // "NAME=value" pairs added to (or replacing in) the env
    std::string stdoutPath, stderrPath;  // "" means /dev/null
    int stdoutFd = -1;                   // when set, the child's stdout instead of stdoutPath
    std::size_t stackBytes = 0;          // the child's stack size limit; 0 keeps the inherited one
  };
  explicit Process(Spec spec);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status (or 128 + signal), or nullopt if still running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string ReadFile(const std::string& path);

// Waits until pred() holds, polling every 10 ms; false after timeout.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout);

}  // namespace testsupport

#include <thread>
template <class Pred>
bool testsupport::Eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}
