// End-to-end: the memory a burst of connections took is given back to the system after the burst.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.h"

using namespace std::chrono_literals;

namespace {

// Each worker keeps up to 64 connections' buffers pooled for the next ones, by design; a burst
// at least eight times what the pools may keep leaves what they keep well under the bar below,
// on a machine of any size.
std::size_t burstConnections() {
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(3000, 8 * 64 * workers);
}
// Descriptors beyond the connections: the test's own files, pipes and Redis connections.
constexpr rlim_t kSpareDescriptors = 200;

// VmRSS of a process in KiB, 0 when unreadable.
long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Raises this process's descriptor limit (inherited by the service) to fit n connections; false
// when the hard limit is too low.
bool allowDescriptors(std::size_t n) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t want = n + kSpareDescriptors;
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace

TEST(Memory, WhatABurstOfConnectionsTookIsGivenBackAfterItsConnectionsClose) {
#if !PROXYDEALER_RETURNS_MEMORY
  GTEST_SKIP() << "this build keeps the C library's or a sanitizer's malloc";
#endif
  const std::size_t connections = burstConnections();
  if (!allowDescriptors(connections)) GTEST_SKIP() << "the descriptor limit is too low for the burst";
  e2e::Stack stack;
  ASSERT_TRUE(stack.service.ready());
  const std::string request =
      "GET /crawl/proxy/socks5/fetch HTTP/1.1\r\nHost: 127.0.0.1\r\n" + e2e::authHeader() + "\r\n\r\n";
  ASSERT_TRUE(stack.service.AuthGet("/crawl/proxy/socks5/fetch"));  // fills the credential cache
  const pid_t pid = stack.service.process().pid();
  const long before = residentKb(pid);
  long during = 0;
  {
    std::vector<std::unique_ptr<testsupport::HttpConnection>> burst;
    for (std::size_t i = 0; i < connections; ++i) {
      burst.push_back(std::make_unique<testsupport::HttpConnection>(stack.service.port()));
      ASSERT_TRUE(burst.back()->connected()) << i;
      ASSERT_TRUE(burst.back()->SendRaw(request)) << i;
    }
    for (auto& c : burst) ASSERT_TRUE(c->Read()) << "a burst request went unanswered";
    during = residentKb(pid);
    // Without growth there would be nothing to give back and the test would prove nothing.
    ASSERT_GT(during - before, 10 * 1024) << "the burst did not grow the process";
  }

  // Half of what the burst took is the bar; the C library's malloc keeps nearly all of it.
  long after = 0;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        after = residentKb(pid);
        return after < before + (during - before) / 2;
      },
      30s))
      << "resident " << after << " KiB; before the burst " << before << " KiB, during it " << during << " KiB";
}
