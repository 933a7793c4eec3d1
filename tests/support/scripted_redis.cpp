// Test support: a stand-in for a Redis node on a loopback port, answering each command as the test
// scripts it.
#include "support/scripted_redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace testsupport {

namespace {

// The line at from up to CRLF, with at moved past it; nothing while the line is incomplete.
std::optional<std::string_view> line(std::string_view in, std::size_t& at) {
  const std::size_t end = in.find("\r\n", at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view out = in.substr(at, end - at);
  at = end + 2;
  return out;
}

// One command, an array of bulk strings, off the front of in; nothing while it is incomplete.
// Throws on anything else.
std::optional<std::vector<std::string>> command(std::string& in) {
  std::size_t at = 0;
  auto head = line(in, at);
  if (!head) return std::nullopt;
  if (head->empty() || head->front() != '*') throw std::runtime_error("ScriptedRedis: not a command");
  const long count = std::strtol(std::string(head->substr(1)).c_str(), nullptr, 10);
  std::vector<std::string> words;
  for (long i = 0; i < count; ++i) {
    auto size = line(in, at);
    if (!size) return std::nullopt;
    if (size->empty() || size->front() != '$') throw std::runtime_error("ScriptedRedis: not a bulk string");
    const auto length = static_cast<std::size_t>(std::strtol(std::string(size->substr(1)).c_str(), nullptr, 10));
    if (in.size() < at + length + 2) return std::nullopt;
    words.push_back(in.substr(at, length));
    at += length + 2;
  }
  in.erase(0, at);
  return words;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

ScriptedRedis::ScriptedRedis(Answer answer) : answer_(std::move(answer)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe(wake_) != 0) {
    ::close(listener_);
    throw std::runtime_error("ScriptedRedis: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedRedis::~ScriptedRedis() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void ScriptedRedis::serve() {
  std::map<int, std::string> clients;  // each connection's bytes not yet read as commands
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& [fd, pending] : clients) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      if (const int fd = ::accept(listener_, nullptr, nullptr); fd >= 0) clients[fd];
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      std::string& pending = clients[fd];
      char buffer[16 * 1024];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      bool open = got > 0;
      if (open) pending.append(buffer, static_cast<std::size_t>(got));
      try {
        while (open) {
          auto words = command(pending);
          if (!words) break;
          open = sendAll(fd, answer_(*words));
        }
      } catch (const std::runtime_error&) {
        open = false;
      }
      if (!open) {
        ::close(fd);
        clients.erase(fd);
      }
    }
  }
  for (const auto& [fd, pending] : clients) ::close(fd);
}

}  // namespace testsupport
