// Test support: a stand-in for a sentinel that announces master moves as fast as a test asks.
#include "support/announcing_sentinel.h"

#include <cctype>
#include <thread>
#include <utility>

#include "support/process.h"

namespace testsupport {

namespace {

// "host:port" as its two words.
std::pair<std::string, std::string> split(const std::string& address) {
  const auto colon = address.rfind(':');
  return {address.substr(0, colon), address.substr(colon + 1)};
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

AnnouncingSentinel::AnnouncingSentinel(std::string name, std::string master)
    : name_(std::move(name)),
      master_(std::move(master)),
      server_([this](const std::vector<std::string>& words, int connection) { return answer(words, connection); }) {}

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
    const std::string message = "*3\r\n" + Bulk("message") + Bulk("+switch-master") + Bulk(i % 2 == 0 ? away : back);
    {
      std::lock_guard lock(mutex_);
      // A subscriber that has gone is simply not reached.
      for (int connection : subscribers_) server_.Send(connection, message);
    }
    std::this_thread::sleep_for(interval);  // the pace of the flood, not a wait for anything
  }
}

std::string AnnouncingSentinel::answer(const std::vector<std::string>& words, int connection) {
  const std::string command = words.empty() ? "" : lower(words[0]);
  if (command == "sentinel" && words.size() == 3 && lower(words[1]) == "get-master-addr-by-name") {
    const auto [host, port] = split(master_);
    return words[2] == name_ ? "*2\r\n" + Bulk(host) + Bulk(port) : "*-1\r\n";
  }
  if (command == "subscribe" && words.size() >= 2) {
    std::string reply;
    for (std::size_t i = 1; i < words.size(); ++i) {
      reply += "*3\r\n" + Bulk("subscribe") + Bulk(words[i]) + ":" + std::to_string(i) + "\r\n";
    }
    // Sent before it counts as a subscriber, so that no announcement reaches it first.
    server_.Send(connection, reply);
    std::lock_guard lock(mutex_);
    subscribers_.push_back(connection);
    return "";
  }
  if (command == "ping") return "+PONG\r\n";
  return "-ERR unknown command\r\n";
}

}  // namespace testsupport
