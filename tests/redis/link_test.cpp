// Tests of the single-connection link against a scripted cluster node: the redirects it follows.
#include "redis/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "redis/topology.h"
#include "support/scripted_redis.h"

namespace {

using namespace std::chrono_literals;

struct RedirectCase {
  const char* name;
  const char* redirect;  // the reply's first word
  int askings;           // ASKING commands sent along the way
};

class LinkRedirects : public testing::TestWithParam<RedirectCase> {};

TEST_P(LinkRedirects, ACommandFollowsAsManyRedirectsAsTheClientAndEndsWithTheNextOne) {
  const RedirectCase& c = GetParam();
  std::atomic<int> gets{0};
  std::atomic<int> askings{0};
  unsigned short port = 0;
  // A node that sends every command on to itself, for ever.
  testsupport::ScriptedRedis node([&](const std::vector<std::string>& args, int) -> std::string {
    if (args[0] == "asking") {
      ++askings;
      return "+OK\r\n";
    }
    ++gets;
    return "-" + std::string(c.redirect) + " 866 127.0.0.1:" + std::to_string(port) + "\r\n";
  });
  port = node.port();

  redis::Options target;
  target.topology = redis::Topology::kCluster;
  target.clusterSeeds = {node.address()};
  boost::asio::io_context io;
  redis::Link link(io, target);
  link.Prepare({"get", "key"});
  auto sent = boost::asio::co_spawn(io, link.Send(std::chrono::steady_clock::now() + 20s), boost::asio::use_future);
  io.run_for(30s);
  ASSERT_EQ(sent.wait_for(0s), std::future_status::ready);
  const redis::Error failure = sent.get();
  ASSERT_FALSE(failure) << failure.text;

  EXPECT_EQ(gets.load(), redis::kMaxRedirects + 1);
  EXPECT_EQ(askings.load(), c.askings);
  EXPECT_EQ(link.Reply().type, redis::resp::ReplyType::kError);
  EXPECT_EQ(link.Reply().str, std::string(c.redirect) + " 866 127.0.0.1:" + std::to_string(port));
}

INSTANTIATE_TEST_SUITE_P(Redirects, LinkRedirects,
                         testing::Values(RedirectCase{"Moved", "MOVED", 0},
                                         RedirectCase{"Ask", "ASK", redis::kMaxRedirects}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
