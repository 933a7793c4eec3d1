// Test support: a stand-in for a sentinel that announces master moves as fast as a test asks.
#include "support/announcing_sentinel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>

#include "support/process.h"

namespace testsupport {

namespace {

// A subscriber that stops reading makes an announcement fail after this, rather than hang the test.
constexpr std::chrono::seconds kSendTimeout{5};

std::string bulk(const std::string& text) { return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n"; }

void sendAll(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;  // the connection's reader sees it end
    at += static_cast<std::size_t>(n);
  }
}

// "host:port" as its two words.
std::pair<std::string, std::string> split(const std::string& address) {
  const auto colon = address.rfind(':');
  return {address.substr(0, colon), address.substr(colon + 1)};
}

// One RESP line's text from at, or nothing while the line is incomplete; at moves past it.
std::optional<std::string> line(const std::string& buffer, std::size_t& at) {
  const auto end = buffer.find("\r\n", at);
  if (end == std::string::npos) return std::nullopt;
  std::string text = buffer.substr(at, end - at);
  at = end + 2;
  return text;
}

// The words of the command at the buffer's start (an array of bulk strings), removed from it;
// nothing while it is incomplete; false in malformed when it is not such an array.
std::optional<std::vector<std::string>> takeCommand(std::string& buffer, bool& malformed) {
  std::size_t at = 0;
  const auto head = line(buffer, at);
  if (!head) return std::nullopt;
  if (head->empty() || (*head)[0] != '*') {
    malformed = true;
    return std::nullopt;
  }
  const long count = std::atol(head->c_str() + 1);
  std::vector<std::string> words;
  for (long i = 0; i < count; ++i) {
    const auto size = line(buffer, at);
    if (!size) return std::nullopt;
    if (size->empty() || (*size)[0] != '$') {
      malformed = true;
      return std::nullopt;
    }
    const auto length = static_cast<std::size_t>(std::atol(size->c_str() + 1));
    if (buffer.size() < at + length + 2) return std::nullopt;
    words.push_back(buffer.substr(at, length));
    at += length + 2;
  }
  buffer.erase(0, at);
  return words;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

AnnouncingSentinel::AnnouncingSentinel(std::string name, std::string master)
    : name_(std::move(name)), master_(std::move(master)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::pipe(wake_) != 0) {
    ::close(listener_);
    throw std::runtime_error("AnnouncingSentinel: bind, listen or pipe failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

AnnouncingSentinel::~AnnouncingSentinel() {
  const char stop = 0;
  (void)!::write(wake_[1], &stop, 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool AnnouncingSentinel::WaitSubscribed(std::chrono::milliseconds timeout) const {
  return Eventually(
      [this] {
        std::lock_guard lock(mutex_);
        return !subscribers_.empty();
      },
      timeout);
}

void AnnouncingSentinel::Flood(const std::string& other, std::size_t count, std::chrono::milliseconds interval) {
  const auto [masterHost, masterPort] = split(master_);
  const auto [otherHost, otherPort] = split(other);
  const std::string away = name_ + " " + masterHost + " " + masterPort + " " + otherHost + " " + otherPort;
  const std::string back = name_ + " " + otherHost + " " + otherPort + " " + masterHost + " " + masterPort;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string message = "*3\r\n" + bulk("message") + bulk("+switch-master") + bulk(i % 2 == 0 ? away : back);
    {
      std::lock_guard lock(mutex_);
      for (int fd : subscribers_) sendAll(fd, message);
    }
    std::this_thread::sleep_for(interval);  // the pace of the flood, not a wait for anything
  }
}

void AnnouncingSentinel::serve() {
  std::map<int, std::string> buffers;  // each connection's bytes not yet answered
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& [fd, buffer] : buffers) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd >= 0) {
        const timeval sendTimeout{static_cast<time_t>(kSendTimeout.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        buffers[fd];
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      std::string& buffer = buffers[fd];
      if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
      if (n <= 0 || !answer(fd, buffer)) {
        std::lock_guard lock(mutex_);
        std::erase(subscribers_, fd);
        ::close(fd);
        buffers.erase(fd);
      }
    }
  }
  std::lock_guard lock(mutex_);
  for (const auto& [fd, buffer] : buffers) ::close(fd);
  subscribers_.clear();
}

bool AnnouncingSentinel::answer(int fd, std::string& buffer) {
  bool malformed = false;
  while (auto words = takeCommand(buffer, malformed)) {
    const std::string command = words->empty() ? "" : lower((*words)[0]);
    std::string reply;
    if (command == "sentinel" && words->size() == 3 && lower((*words)[1]) == "get-master-addr-by-name") {
      const auto [host, port] = split(master_);
      reply = (*words)[2] == name_ ? "*2\r\n" + bulk(host) + bulk(port) : "*-1\r\n";
    } else if (command == "subscribe" && words->size() >= 2) {
      for (std::size_t i = 1; i < words->size(); ++i) {
        reply += "*3\r\n" + bulk("subscribe") + bulk((*words)[i]) + ":" + std::to_string(i) + "\r\n";
      }
      std::lock_guard lock(mutex_);
      sendAll(fd, reply);  // before any announcement reaches it
      subscribers_.push_back(fd);
      continue;
    } else if (command == "ping") {
      reply = "+PONG\r\n";
    } else {
      reply = "-ERR unknown command\r\n";
    }
    sendAll(fd, reply);
  }
  return !malformed;
}

}  // namespace testsupport
