// Test support: child processes started by the tests themselves, stopped by their process id.
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Starts child processes with fork and exec and supplies the loopback ports, scratch directories
// and polling that go with them. A Process is forked in its constructor; Wait reaps it with
// waitpid and keeps the result in status_, because the kernel hands out an exit status once.
// Running and the destructor both go through Wait, so they see that same stored result.
extern char** environ;

namespace testsupport {

unsigned short FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("FreePort: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TakenPort::TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closing here matters: a constructor that throws gets no destructor call, so fd_ would leak.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) {
    ::close(fd_);
    throw std::runtime_error("TakenPort: bind or listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

TakenPort::~TakenPort() { ::close(fd_); }

bool WaitForPort(unsigned short port, std::chrono::milliseconds timeout) {
  return Eventually(
      [port] {
        // A new socket for each attempt, since a socket whose connect failed can't be relied on
        // for another.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
      },
      timeout);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "proxydealer-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::WriteFile(const std::string& relative, const std::string& content) const {
  // relative must not start with a slash: operator/ would then drop path_ and the file would land
  // outside the directory.
  std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

Process::Process(Spec spec) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (auto& add : spec.env) {
      if (add.substr(0, add.find('=')) == name) replaced = true;
    }
    if (!replaced) envStore.push_back(kv);
  }
  for (auto& add : spec.env) envStore.push_back(add);
  // These arrays point into spec.argv and envStore, so neither may change from here on. Filling
  // them before the fork keeps their allocation out of the child, where a heap lock held by
  // another thread would stay locked.
  std::vector<char*> argv, envp;
  for (auto& a : spec.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child leaves through _exit, which skips the exit handlers and buffered output inherited
  // from the parent. Its status tells the cause: 125 for the stack limit, 126 for the working
  // directory, 127 when neither exec call succeeded.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The test runner may block signals in its threads; the child starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    auto redirect = [](const std::string& path, int target) {
      int fd = ::open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, target);
    };
    if (spec.stdoutFd >= 0) {
      ::dup2(spec.stdoutFd, 1);
    } else {
      redirect(spec.stdoutPath, 1);
    }
    redirect(spec.stderrPath, 2);
    // The redirects are done by now, so relative output paths start from the parent's directory,
    // while a relative argv[0] starts from workdir.
    if (!spec.workdir.empty() && ::chdir(spec.workdir.c_str()) != 0) ::_exit(126);
    if (spec.stackBytes != 0) {
      rlimit limit{};
      ::getrlimit(RLIMIT_STACK, &limit);
      // Just the soft limit changes; a value above the hard limit makes setrlimit fail.
      limit.rlim_cur = spec.stackBytes;
      if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

void Process::Signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code is kept as it is; a signal is added to 128, so SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
