// End-to-end: the service under a hostile load on the real binary: descriptors running out, and
// the request-read deadline's setting.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "e2e/seconds_setting.h"
#include "e2e/service.h"

using namespace std::chrono_literals;
using e2e::Service;
using e2e::Stack;
using testsupport::HttpConnection;

namespace {

std::size_t countLines(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

const std::string kMissing = "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n";

// The descriptors a ready service holds with no client connected: a few for the process and a few
// per worker, so more on a machine with more processors.
std::size_t descriptorsAtRest() {
  Stack stack;
  if (!stack.service.ready()) return 0;
  if (!stack.service.Get("/missing")) return 0;
  std::size_t n = 0;
  const auto fds = std::filesystem::path("/proc") / std::to_string(stack.service.process().pid()) / "fd";
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fds)) ++n;
  return n;
}

}  // namespace

TEST(Descriptors, RunningOutShedsNewConnectionsAtOnceLogsOnceAndRecovers) {
  // Room for about 24 connections beyond what the service holds at rest.
  const std::size_t atRest = descriptorsAtRest();
  ASSERT_GT(atRest, 0u);
  const std::string limit = std::to_string(atRest + 24);
  Service::Options o;
  // Hard and soft limit alike, so that raising the soft limit at start-up gains nothing.
  o.launcher = {"sh", "-c", "ulimit -n " + limit + " && exec \"$0\""};
  Stack stack(o);
  ASSERT_TRUE(stack.service.ready()) << stack.service.Stderr();

  constexpr int kClients = 80;
  std::vector<std::unique_ptr<HttpConnection>> conns;
  int served = 0, shed = 0;
  for (int i = 0; i < kClients; ++i) {
    auto c = std::make_unique<HttpConnection>(stack.httpPort);
    ASSERT_TRUE(c->connected()) << i;  // the kernel completes the handshake either way
    if (c->SendRaw(kMissing)) {
      if (auto r = c->Read(5s)) {
        EXPECT_EQ(r->status, 404);
        ++served;
      } else if (c->WaitClosed(100ms)) {
        ++shed;
      }
    } else {
      ++shed;  // already closed by the server
    }
    conns.push_back(std::move(c));  // served ones stay open and idle, holding their descriptors
  }
  // No client was left hanging: each got its answer or a close within the read's bound.
  EXPECT_EQ(served + shed, kClients);
  EXPECT_GT(served, 5);
  EXPECT_GT(shed, 20);
  EXPECT_EQ(countLines(stack.service.Stderr(), "too many open files"), 1u) << stack.service.Stderr();

  conns.clear();
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        auto r = testsupport::Get(stack.httpPort, "/missing", {}, 1s);
        return r && r->status == 404;
      },
      10s));
  EXPECT_EQ(countLines(stack.service.Stderr(), "accepting connections again"), 1u) << stack.service.Stderr();
  EXPECT_EQ(stack.service.Stop(), 0);
}

TEST(ReadTimeoutSetting, AcceptsWholeSecondsAndStopsStartUpOnAnythingElse) {
  e2e::ExpectSecondsSettingChecked(
      "server.read_timeout", {{"1", true}, {"0", false}, {"-5", false}, {"soon", false}, {"86401", false}},
      [](unsigned short redisPort, unsigned short port, const char* value) {
        std::string config = e2e::configFor(redisPort, port);
        config.replace(config.find("server:\n"), 8, std::string("server:\n  read_timeout: ") + value + "\n");
        return config;
      });
}
