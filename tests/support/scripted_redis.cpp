// Test support: a scripted RESP server on loopback, one thread polling its connections.
#include "support/scripted_redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

namespace testsupport {

namespace {

// A peer that stops reading fails a send after this, rather than hang the test.
constexpr time_t kSendTimeoutSeconds = 5;

// One command, an array of bulk strings, from the front of buffer; false while it is incomplete.
bool takeCommand(std::string& buffer, std::vector<std::string>& args) {
  args.clear();
  std::size_t at = 0;
  auto number = [&](char type, long& out) {
    if (at >= buffer.size()) return false;
    if (buffer[at] != type) throw std::runtime_error("not a command");
    const std::size_t eol = buffer.find("\r\n", at);
    if (eol == std::string::npos) return false;
    out = std::strtol(buffer.c_str() + at + 1, nullptr, 10);
    at = eol + 2;
    return true;
  };
  long count = 0;
  if (!number('*', count)) return false;
  for (long i = 0; i < count; ++i) {
    long size = 0;
    if (!number('$', size)) return false;
    if (buffer.size() < at + static_cast<std::size_t>(size) + 2) return false;
    args.push_back(buffer.substr(at, static_cast<std::size_t>(size)));
    at += static_cast<std::size_t>(size) + 2;
  }
  buffer.erase(0, at);
  return true;
}

}  // namespace

std::string Bulk(const std::string& text) { return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n"; }

ScriptedRedis::ScriptedRedis(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(addr);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
      ::pipe(wake_) != 0) {
    throw std::runtime_error("scripted redis: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedRedis::~ScriptedRedis() {
  const char stop = 0;
  (void)::write(wake_[1], &stop, 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool ScriptedRedis::Send(int connection, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const auto found = fdOf_.find(connection);
  if (found == fdOf_.end()) return false;
  while (!bytes.empty()) {
    const ssize_t sent = ::send(found->second, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void ScriptedRedis::serve() {
  struct Peer {
    int number;
    std::string in;
  };
  std::map<int, Peer> peers;  // by descriptor
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& [fd, peer] : peers) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd >= 0) {
        const timeval sendTimeout{kSendTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        const int number = accepted_++;
        peers[fd] = Peer{number, {}};
        std::lock_guard lock(mutex_);
        fdOf_[number] = fd;
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      Peer& peer = peers[fd];
      char buf[16384];
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      bool gone = n <= 0;
      if (!gone) peer.in.append(buf, static_cast<std::size_t>(n));
      std::vector<std::string> args;
      auto next = [&] {
        try {
          return takeCommand(peer.in, args);
        } catch (const std::runtime_error&) {
          gone = true;  // not a client of ours
          return false;
        }
      };
      while (!gone && next()) gone = !Send(peer.number, script_(args, peer.number));
      if (gone) {
        std::lock_guard lock(mutex_);
        fdOf_.erase(peer.number);
        ::close(fd);
        peers.erase(fd);
      }
    }
  }
  std::lock_guard lock(mutex_);
  for (const auto& [fd, peer] : peers) ::close(fd);
  fdOf_.clear();
}

}  // namespace testsupport
