// End-to-end: a dry pool and clients that hang up never hold up the fetches of other clients.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/service.h"

namespace {

using namespace std::chrono_literals;
using e2e::Stack;
using testsupport::HttpConnection;

std::string fetchRequest(const std::string& pk) {
  return "GET /crawl/proxy/http/fetch?pk=" + pk + " HTTP/1.1\r\nHost: t\r\n" + e2e::authHeader() + "\r\n\r\n";
}

TEST(FetchIsolation, FetchesOfAFullListGoOnWhileManyClientsPollADryOne) {
  Stack stack;
  ASSERT_TRUE(stack.service.ready());
  stack.redis.Cli({"rpush", "proxy:http:pk_1", "10.0.0.1:8080", "10.0.0.2:8080"});
  // More pollers than the service has connections of its own for blocking takes.
  std::vector<std::unique_ptr<HttpConnection>> pollers;
  for (int i = 0; i < 40; ++i) {
    pollers.push_back(std::make_unique<HttpConnection>(stack.httpPort));
    ASSERT_TRUE(pollers.back()->SendRaw(fetchRequest("9")));
  }
  HttpConnection fetcher(stack.httpPort);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(fetcher.SendRaw(fetchRequest("1")));
    auto got = fetcher.Read();
    ASSERT_TRUE(got) << "fetch " << i;
    ASSERT_EQ(got->status, 200) << got->body;
    EXPECT_NE(got->body.find(i % 2 ? "10.0.0.1:8080" : "10.0.0.2:8080"), std::string::npos) << got->body;
  }
  for (auto& poller : pollers) {
    auto got = poller->Read(20s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 500);
    EXPECT_NE(got->body.find(R"("error":"redis: nil")"), std::string::npos) << got->body;
  }
}

TEST(FetchIsolation, FetchesWhoseClientsHungUpStopWaitingForAConnection) {
  Stack stack;
  ASSERT_TRUE(stack.service.ready());
  // Each asks for a dry list and hangs up at once: were they kept, they would fill the queue for
  // the blocking connections for many seconds and the last client would wait in vain.
  for (int i = 0; i < 300; ++i) {
    HttpConnection gone(stack.httpPort);
    ASSERT_TRUE(gone.SendRaw(fetchRequest("9")));
  }
  HttpConnection client(stack.httpPort);
  ASSERT_TRUE(client.SendRaw(fetchRequest("9")));
  auto got = client.Read(20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 500);
  EXPECT_NE(got->body.find(R"("error":"redis: nil")"), std::string::npos) << got->body;
}

}  // namespace
