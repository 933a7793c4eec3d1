// End-to-end: the service against a three-master Redis Cluster: keys spread over the nodes, a
// slot moved while fetches run (MOVED), and a slot caught half-way through its move (ASK).
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <regex>

#include "e2e/fetch_load.h"
#include "e2e/service.h"
#include "support/redis_topology.h"

using namespace std::chrono_literals;
using e2e::Service;
using testsupport::RedisCluster;

namespace {

// Checks the service's cluster client by seeding lists through the cluster's command line,
// fetching over HTTP and comparing whole response bodies. A fetch takes the tail element and puts
// it back at the head, so answers run from the last element pushed to the first and then repeat. A
// lost, doubled or misrouted fetch therefore shows as a wrong address. Each test asks the cluster
// where a key lives instead of assuming it, and seeds its lists before the service starts.
std::string listKey(const std::string& scheme, int pk) { return "proxy:" + scheme + ":pk_" + std::to_string(pk); }

// The bodies are compared as strings, so field order and spacing count. The caller puts the scheme
// into url, which appears under both http and https.
std::string fetchBody(const std::string& url) {
  return R"({"status":"ok","message":"success","data":{"http":")" + url + R"(","https":")" + url + R"("},"error":""})";
}

// One value of an items hash as JSON. expire is in Unix seconds, and pk is written as a number,
// without quotes.
std::string item(const std::string& url, long expire, int pk) {
  return R"({"proxies":{"http":")" + url + R"(","https":")" + url + R"("},"expire":)" + std::to_string(expire) +
         R"(,"pk":)" + std::to_string(pk) + "}";
}

// The service with two of the cluster's nodes as seeds: it has to learn of the third itself.
std::unique_ptr<Service> startService(const RedisCluster& cluster, unsigned short httpPort) {
  auto addrs = cluster.Addrs();
  Service::Options o;
  o.config = e2e::configWith("  cluster:\n    addrs: " + e2e::yamlList({addrs[0], addrs[1]}) + "\n", httpPort);
  // The port given here must be the one written into the configuration, or the test would talk to
  // a port the service does not listen on.
  return std::make_unique<Service>(std::move(o), httpPort);
}

// RPUSH answers with the list's new length, so the check also demands that the key was absent:
// three elements must give "3", while a leftover element would give "4". A failed ASSERT leaves
// only this helper, and the calling test runs on.
void rpush(const RedisCluster& cluster, const std::string& key, const std::vector<std::string>& elements) {
  std::vector<std::string> args = {"rpush", key};
  args.insert(args.end(), elements.begin(), elements.end());
  ASSERT_EQ(cluster.Cli(args), std::to_string(elements.size()));
}

// The opening of the tests that move a list's slot: the list at key, filled with elements, and the
// service started on the cluster.
struct ListOnCluster {
  std::string key;
  int slot = 0;
  int from = -1;  // the node serving the slot
  unsigned short httpPort = 0;
  std::unique_ptr<Service> service;
};

void openWithList(const RedisCluster& cluster, const std::string& key, const std::vector<std::string>& elements,
                  ListOnCluster& out) {
  out.key = key;
  out.slot = cluster.KeySlot(key);
  out.from = cluster.NodeOfSlot(out.slot);
  ASSERT_GE(out.from, 0);
  rpush(cluster, key, elements);
  out.httpPort = testsupport::FreePort();
  out.service = startService(cluster, out.httpPort);
  ASSERT_TRUE(out.service->ready()) << out.service->Stderr();
}

}  // namespace

TEST(Cluster, FetchRotatesListsOnEveryNodeAndListingsGatherItemHashesFromTwoNodes) {
  RedisCluster cluster;
  // The two item hashes on different nodes: when they hash to the same one, one of them moves.
  int httpItems = cluster.NodeOfKey("proxy:http:items");
  if (cluster.NodeOfKey("proxy:socks5:items") == httpItems) {
    cluster.MoveSlot(cluster.KeySlot("proxy:socks5:items"),
                     static_cast<std::size_t>(httpItems + 1) % RedisCluster::kNodes);
  }
  // With both hashes on one node, the listings below would pass without ever gathering from two.
  ASSERT_NE(cluster.NodeOfKey("proxy:socks5:items"), httpItems);

  // One list per node: the first pk numbers whose lists land on node 0, 1 and 2.
  std::vector<int> pkOn(RedisCluster::kNodes, -1);
  // Ends as soon as each node has a pk; the bound of 100 keeps a bad key distribution from looping
  // forever, and the count after the loop reports it.
  for (int pk = 0; pk < 100 && std::count(pkOn.begin(), pkOn.end(), -1) > 0; ++pk) {
    int node = cluster.NodeOfKey(listKey("http", pk));
    // A negative node must stop the test here, because the next line uses it as an index.
    ASSERT_GE(node, 0);
    if (pkOn[node] < 0) pkOn[node] = pk;
  }
  ASSERT_EQ(std::count(pkOn.begin(), pkOn.end(), -1), 0);
  for (std::size_t node = 0; node < RedisCluster::kNodes; ++node) {
    std::string n = std::to_string(node);
    // The node number is part of every element, so an answer from another node's list cannot pass
    // for the right one.
    rpush(cluster, listKey("http", pkOn[node]), {"a" + n + ":1", "b" + n + ":2", "c" + n + ":3"});
  }
  long now = static_cast<long>(std::time(nullptr));
  cluster.Cli({"hset", "proxy:socks5:items", "s1", item("socks5://s1:1080", now + 1000, 1)});
  cluster.Cli({"hset", "proxy:http:items", "h1", item("http://h1:80", now + 5000, 2)});

  unsigned short httpPort = testsupport::FreePort();
  auto service = startService(cluster, httpPort);
  ASSERT_TRUE(service->ready()) << service->Stderr();

  for (std::size_t node = 0; node < RedisCluster::kNodes; ++node) {
    SCOPED_TRACE("the list on node " + std::to_string(node));
    std::string n = std::to_string(node);
    std::string target = "/crawl/proxy/http/fetch?pk=" + std::to_string(pkOn[node]);
    // Four fetches of three elements: the fourth has to come round to the first answer again.
    for (const std::string& expected : {"c" + n + ":3", "b" + n + ":2", "a" + n + ":1", "c" + n + ":3"}) {
      auto r = service->AuthGet(target);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
      EXPECT_EQ(r->body, fetchBody("http://" + expected));
    }
    // From a b c the four fetches give c a b, b c a, a b c and again c a b, so the stored list
    // must start with c.
    EXPECT_EQ(cluster.Cli({"lrange", listKey("http", pkOn[node]), "0", "-1"}),
              "c" + n + ":3\na" + n + ":1\nb" + n + ":2");
  }

  auto ips = service->AuthGet("/crawl/proxy/getips");
  ASSERT_TRUE(ips);
  EXPECT_EQ(ips->status, 200);
  EXPECT_EQ(ips->body, R"({"status":"ok","message":"success","data":{"http":["h1"],"socks5":["s1"]},"error":""})");
  auto query = service->AuthGet("/crawl/proxy/query");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, 200);
  // Only expire and expire_time depend on the clock and are matched loosely; the order of the
  // entries and all other fields are fixed.
  std::regex shape(
      R"(^\{"status":"ok","message":"success","data":\[\{"expire":\d+,"expire_time":"[^"]+","pk":2,"proxies":\{"http":"http://h1:80","https":"http://h1:80"\}\},\{"expire":\d+,"expire_time":"[^"]+","pk":1,"proxies":\{"http":"socks5://s1:1080","https":"socks5://s1:1080"\}\}\],"error":""\}$)");
  EXPECT_TRUE(std::regex_match(query->body, shape)) << query->body;
  EXPECT_EQ(service->Stop(), 0);
}

TEST(Cluster, AListsSlotMovedUnderFetchLoadFailsNoRequestAndKeepsTheRotation) {
  RedisCluster cluster;
  std::vector<std::string> elements;
  for (int i = 0; i < 10; ++i) elements.push_back("10.0.0." + std::to_string(i) + ":80");
  ListOnCluster list;
  ASSERT_NO_FATAL_FAILURE(openWithList(cluster, listKey("http", 5), elements, list));
  const int slot = list.slot;
  const int from = list.from;
  const unsigned short httpPort = list.httpPort;
  auto& service = list.service;

  // One client, so that the answers' order is the list's rotation order.
  e2e::FetchLoad load(httpPort, "/crawl/proxy/http/fetch?pk=5", 1);
  ASSERT_TRUE(testsupport::Eventually([&] { return load.Count() >= 20; }, 10s));
  auto to = static_cast<std::size_t>(from + 1) % RedisCluster::kNodes;
  cluster.MoveSlot(slot, to);
  std::size_t atMove = load.Count();
  bool more = testsupport::Eventually([&] { return load.Count() >= atMove + 40; }, 15s);
  load.Stop();
  EXPECT_TRUE(more) << "fetches stalled after the move";
  EXPECT_EQ(cluster.NodeOfSlot(slot), static_cast<int>(to));

  auto records = load.Records();
  for (std::size_t k = 0; k < records.size(); ++k) {
    ASSERT_EQ(records[k].status, 200) << "fetch " << k << " of " << records.size() << ": " << records[k].body;
    ASSERT_EQ(records[k].body, fetchBody("http://" + elements[elements.size() - 1 - k % elements.size()]))
        << "fetch " << k;
  }
  EXPECT_EQ(service->Stop(), 0);
}

TEST(Cluster, FetchFollowsAskWhileItsListsSlotIsHalfMigrated) {
  RedisCluster cluster;
  ListOnCluster list;
  ASSERT_NO_FATAL_FAILURE(openWithList(cluster, listKey("socks5", 9), {"a:1", "b:2", "c:3"}, list));
  const std::string& key = list.key;
  const int slot = list.slot;
  const int from = list.from;
  auto& service = list.service;
  auto fetch = [&](const std::string& expected) {
    auto r = service->AuthGet("/crawl/proxy/socks5/fetch?pk=9");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, fetchBody("socks5://" + expected));
  };
  fetch("c:3");  // the service has now seen the slot on its owner

  auto to = static_cast<std::size_t>(from + 2) % RedisCluster::kNodes;
  cluster.BeginMigration(slot, to, {key});
  ASSERT_EQ(cluster.Cli(static_cast<std::size_t>(from), {"llen", key}).rfind("ASK ", 0), 0u);
  fetch("b:2");
  fetch("a:1");
  EXPECT_EQ(cluster.NodeOfSlot(slot), from);

  cluster.FinishMigration(slot);
  fetch("c:3");
  EXPECT_EQ(cluster.Cli(to, {"lrange", key, "0", "-1"}), "c:3\na:1\nb:2");
  EXPECT_EQ(service->Stop(), 0);
}
