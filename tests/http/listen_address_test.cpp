// The listening address from host and port text: the port's forms, the error texts, and the
// endpoints the listener tries, all without a socket.
#include "http/listen_address.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace http {
namespace {

TEST(ParseListenPort, AcceptsDigitsInRangeSignsAndServiceNames) {
  struct Case {
    const char* text;
    int port;           // -1: refused
    const char* error;  // when refused
  } cases[] = {
      {"", 0, ""},
      {"8080", 8080, ""},
      {"+80", 80, ""},
      {"-0", 0, ""},
      {"0065535", 65535, ""},
      {"http", 80, ""},
      {"65536", -1, "address 65536: invalid port"},
      {"-1", -1, "address -1: invalid port"},
      {"99999999999999999999999", -1, "address 99999999999999999999999: invalid port"},
      {"80a", -1, "address 80a: unknown port"},
      {"no-such-service", -1, "address no-such-service: unknown port"},
  };
  for (const Case& c : cases) {
    const auto got = ParseListenPort(c.text);
    ASSERT_EQ(got.ok(), c.port >= 0) << c.text;
    if (got.ok()) {
      EXPECT_EQ(got.value(), c.port) << c.text;
    } else {
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

// Without a services database (a minimal system has none until netbase is installed) the common
// names still mean their ports, and the database, where there is one, agrees with the table.
TEST(BuiltInServicePort, KnowsTheCommonNamesWithTheDatabasesNumbers) {
  struct Case {
    const char* name;
    unsigned short port;
  } cases[] = {
      {"http", 80},       {"www", 80},      {"https", 443}, {"socks", 1080}, {"redis", 6379}, {"http-alt", 8080},
      {"webcache", 8080}, {"tproxy", 8081}, {"HTTP", 0},    {"ftp", 0},      {"", 0},         {"http ", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(BuiltInServicePort(c.name), c.port) << c.name;
    if (c.port == 0) continue;
    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> scratch{};
    if (::getservbyname_r(c.name, "tcp", &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr) {
      EXPECT_EQ(ntohs(static_cast<std::uint16_t>(found->s_port)), c.port) << c.name << " in the services database";
    }
  }
}

TEST(PlanListen, ListsTheEndpointsToTryInOrder) {
  struct Case {
    const char* host;
    const char* port;
    std::vector<std::string> endpoints;  // as ListenEndpointText shows them
    std::vector<std::string> addresses;  // the candidates' own addresses
  } cases[] = {
      {"", "8080", {":8080", ":8080"}, {"::", "0.0.0.0"}},
      {"127.0.0.1", "0", {"127.0.0.1:0"}, {"127.0.0.1"}},
      {"::1", "http", {"[::1]:80"}, {"::1"}},
      {"localhost", "81", {"127.0.0.1:81"}, {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    const auto plan = PlanListen(c.host, c.port);
    ASSERT_TRUE(plan.ok()) << c.host << " " << plan.error();
    EXPECT_EQ(plan.value().allInterfaces, std::string(c.host).empty());
    std::vector<std::string> endpoints, addresses;
    for (const auto& ep : plan.value().candidates) {
      endpoints.push_back(ListenEndpointText(ep, plan.value().allInterfaces));
      addresses.push_back(ep.address().to_string());
    }
    EXPECT_EQ(endpoints, c.endpoints) << c.host;
    EXPECT_EQ(addresses, c.addresses) << c.host;
  }
}

TEST(PlanListen, RefusesAnUnusableAddressWithTheListenErrorText) {
  struct Case {
    const char* host;
    const char* port;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "80a", "listen tcp: address 80a: unknown port"},
      {"127.0.0.1", "65536", "listen tcp: address 65536: invalid port"},
      {"[::1]", "0", "listen tcp: address [[::1]]:0: missing port in address"},
      {"a]", "0", "listen tcp: address a]:0: unexpected ']' in address"},
      {"a[", "0", "listen tcp: address a[:0: unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    const auto plan = PlanListen(c.host, c.port);
    ASSERT_FALSE(plan.ok()) << c.host;
    EXPECT_EQ(plan.error(), c.error) << c.host;
  }
}

TEST(ListenEndpointText, ShowsAllInterfacesAsThePortAloneAndBracketsIPv6) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  EXPECT_EQ(ListenEndpointText(tcp::endpoint(make_address("::"), 8080), true), ":8080");
  EXPECT_EQ(ListenEndpointText(tcp::endpoint(make_address("::"), 8080), false), "[::]:8080");
  EXPECT_EQ(ListenEndpointText(tcp::endpoint(make_address("10.1.2.3"), 1), false), "10.1.2.3:1");
}

}  // namespace
}  // namespace http
