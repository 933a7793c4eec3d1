// End-to-end: the service finding its master through Sentinel, across a failover, past a dead
// sentinel and through a flood of move announcements, and the refusal of a configuration that
// names two ways to reach Redis.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "e2e/fetch_load.h"
#include "e2e/service.h"
#include "support/announcing_sentinel.h"
#include "support/redis_topology.h"

using namespace std::chrono_literals;
using e2e::Service;
using testsupport::SentinelSet;

namespace {

// Starts the service binary against a Redis master and replica watched by sentinels, and checks
// that it finds the master through them, follows a promotion and gets past a sentinel that does
// not answer. The Sentinel tests seed a list on the master, give the service sentinel addresses
// only, and read the list back through the fetch endpoint, where the order of the answers shows
// the rotation. Before a failover the list must have reached the replica. The last test runs no
// Redis: it reads the exit status and stderr of a service given two ways to reach one.
constexpr auto kFailoverBound = 30s;

// The lines are indented by two spaces because configWith puts them straight under "redis:". No
// host is written beside the sentinels, since the two together stop start-up.
std::string sentinelConfig(const std::string& name, const std::vector<std::string>& addrs, unsigned short httpPort) {
  return e2e::configWith("  sentinel:\n    master: " + name + "\n    addrs: " + e2e::yamlList(addrs) + "\n", httpPort);
}

// With these options the Service constructor waits up to 10 seconds for the port, so callers check
// ready() once. httpPort must be the port written into config, or the wait watches the wrong one.
std::unique_ptr<Service> startService(const std::string& config, unsigned short httpPort) {
  Service::Options o;
  o.config = config;
  return std::make_unique<Service>(std::move(o), httpPort);
}

// The same URL stands under both "http" and "https", and bodies are compared as whole strings, so
// the order of members matters too.
std::string fetchBody(const std::string& url) {
  return R"({"status":"ok","message":"success","data":{"http":")" + url + R"(","https":")" + url + R"("},"error":""})";
}

// Both times stay empty when nothing failed, so they may be read only if failed is not 0.
struct Failures {
  std::size_t failed = 0, failedBeforeKill = 0;
  std::optional<std::chrono::steady_clock::time_point> firstFailure, lastFailure;  // a start, an end
};

// Takes the earliest start and the latest end, so the order of the records does not matter:
// failures running 5 to 9 and 3 to 7 give 3 and 9. A fetch still under way at the kill is not
// counted as failed before it, because the kill may have caused its failure.
Failures failuresOf(const std::vector<e2e::FetchRecord>& records, std::chrono::steady_clock::time_point killedAt) {
  Failures s;
  for (const auto& r : records) {
    if (r.status == 200) continue;
    ++s.failed;
    if (r.end < killedAt) ++s.failedBeforeKill;  // over before the master died
    if (!s.firstFailure || r.start < *s.firstFailure) s.firstFailure = r.start;
    if (!s.lastFailure || r.end > *s.lastFailure) s.lastFailure = r.end;
  }
  return s;
}

long long millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The lines of a log that contain what.
std::vector<std::string> linesWith(const std::string& log, const std::string& what) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The number a merged line says it stands for, "(N changes merged ...)"; 0 for a line of its own.
long mergedCount(const std::string& line) {
  const auto at = line.find(" change");
  const auto open = line.rfind('(', at);
  if (at == std::string::npos || open == std::string::npos || line.find(" merged over ", at) == std::string::npos) {
    return 0;
  }
  return std::atol(line.c_str() + open + 1);
}

}  // namespace

TEST(Sentinel, FetchFailsOnlyDuringAFailoverAndThenRotatesThePromotedReplicasList) {
  SentinelSet set;
  const std::vector<std::string> elements = {"a:1", "b:2", "c:3", "d:4", "e:5"};
  std::vector<std::string> rpush = {"rpush", "proxy:http:pk_2"};
  rpush.insert(rpush.end(), elements.begin(), elements.end());
  set.Master().Cli(rpush);
  // Replication is asynchronous: without this wait the replica could be promoted without the list.
  ASSERT_TRUE(set.WaitReplicaSynced());

  unsigned short httpPort = testsupport::FreePort();
  auto service = startService(sentinelConfig(set.Name(), set.SentinelAddrs(), httpPort), httpPort);
  ASSERT_TRUE(service->ready()) << service->Stderr();
  auto first = service->AuthGet("/crawl/proxy/http/fetch?pk=2");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  // rpush left e:5 at the tail, and a fetch takes the tail element and moves it to the head.
  EXPECT_EQ(first->body, fetchBody("http://e:5"));

  e2e::FetchLoad load(httpPort, "/crawl/proxy/http/fetch?pk=2", 3);
  // Some load must have run against the healthy master, or the check of failures before the kill
  // would prove little.
  ASSERT_TRUE(testsupport::Eventually([&] { return load.Count() >= 30; }, 10s));
  // Read before the kill, so that a failure the kill causes cannot seem to have ended earlier.
  auto killedAt = std::chrono::steady_clock::now();
  set.KillMaster();
  ASSERT_TRUE(set.WaitPromoted(kFailoverBound));
  // Steady again: a good run of successes after the last failure, on all clients together.
  bool settled = testsupport::Eventually([&] { return load.SuccessesSinceLastFailure() >= 100; }, kFailoverBound);
  // Stopped before the assertion and before the list is read below, because further fetches would
  // go on rotating it.
  load.Stop();
  ASSERT_TRUE(settled) << "fetches did not come back after the failover";
  EXPECT_TRUE(service->process().Running());

  auto records = load.Records();
  const Failures summary = failuresOf(records, killedAt);
  EXPECT_EQ(summary.failedBeforeKill, 0u);
  // The window runs from the start of the first failure, the outage from the kill. With the kill
  // at 1000 ms and failures from 990 to 3500 ms, they are 2510 and 2500 ms.
  auto window = summary.failed ? *summary.lastFailure - *summary.firstFailure : 0s;
  auto outage = summary.failed ? *summary.lastFailure - killedAt : 0s;
  std::cout << "failover: " << records.size() << " fetches, " << summary.failed << " failed; failures spanned "
            << millis(window) << " ms, the last ended " << millis(outage) << " ms after the kill\n";
  RecordProperty("fetches", static_cast<int>(records.size()));
  RecordProperty("failed_fetches", static_cast<int>(summary.failed));
  RecordProperty("failure_window_ms", static_cast<int>(millis(window)));
  RecordProperty("kill_to_recovery_ms", static_cast<int>(millis(outage)));
  EXPECT_LT(window, kFailoverBound);
  EXPECT_LT(outage, kFailoverBound);

  // Whatever was answered was an element of the list, from either master.
  for (const auto& r : records) {
    if (r.status != 200) continue;
    bool known = std::any_of(elements.begin(), elements.end(),
                             [&](const std::string& e) { return r.body == fetchBody("http://" + e); });
    ASSERT_TRUE(known) << r.body;
  }

  // The promoted replica had the list; fetches now rotate it there, one element at a time.
  std::vector<std::string> list;
  std::string lrange = set.Replica().Cli({"lrange", "proxy:http:pk_2", "0", "-1"});
  // Splits the reply at newlines. The "<=" and the min let the last piece, which has no newline,
  // be taken: for "a:1\nb:2" the pieces start at 0 and 4, then at becomes 8, past the size of 7,
  // and the loop ends.
  for (std::size_t at = 0, next; at <= lrange.size(); at = next + 1) {
    next = std::min(lrange.find('\n', at), lrange.size());
    list.push_back(lrange.substr(at, next - at));
  }
  // The load left the list at an unknown rotation, so membership is checked on a sorted copy while
  // list keeps the real order for the loop below.
  auto sorted = list;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted, elements);
  // Two full rounds from the tail: with five elements, k = 0 expects index 4, k = 4 index 0, and k
  // = 5 index 4 again. The second round shows that the first lost and repeated nothing.
  for (std::size_t k = 0; k < 2 * list.size(); ++k) {
    auto r = service->AuthGet("/crawl/proxy/http/fetch?pk=2");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, fetchBody("http://" + list[list.size() - 1 - k % list.size()])) << "fetch " << k;
  }
  EXPECT_EQ(service->Stop(), 0);
}

TEST(Sentinel, AMoveTheSentinelsAnnounceIsFollowedBeforeAnyCommandFails) {
  SentinelSet set;
  set.Master().Cli({"rpush", "proxy:http:pk_3", "x:1", "y:2"});
  ASSERT_TRUE(set.WaitReplicaSynced());
  unsigned short httpPort = testsupport::FreePort();
  auto service = startService(sentinelConfig(set.Name(), set.SentinelAddrs(), httpPort), httpPort);
  ASSERT_TRUE(service->ready()) << service->Stderr();
  auto r = service->AuthGet("/crawl/proxy/http/fetch?pk=3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, fetchBody("http://y:2"));

  // A failover by hand: the old master stays up, as a replica, so no connection of the service
  // breaks and no command is refused while nothing is sent; only the announcement tells it.
  ASSERT_TRUE(set.WaitReplicaSynced());
  // The first fetch turned the list into y:2, x:1, and the wait above lets the replica catch up
  // with that order, on which the answers expected below depend.
  EXPECT_EQ(set.SentinelCli(1, {"sentinel", "failover", set.Name()}), "OK");
  ASSERT_TRUE(set.WaitPromoted());
  // Master() and Replica() keep naming the servers by the role they started with, so after the
  // promotion the move still reads from Master() to Replica().
  const std::string moved = "redis: master \"" + set.Name() +
                            "\" moved from 127.0.0.1:" + std::to_string(set.Master().port()) +
                            " to 127.0.0.1:" + std::to_string(set.Replica().port());
  EXPECT_TRUE(testsupport::Eventually([&] { return service->Stderr().find(moved) != std::string::npos; }, 10s))
      << service->Stderr();

  // Fetches go on at the new master, where the list is as the old one left it.
  for (const char* expected : {"http://x:1", "http://y:2", "http://x:1"}) {
    auto next = service->AuthGet("/crawl/proxy/http/fetch?pk=3");
    ASSERT_TRUE(next);
    ASSERT_EQ(next->status, 200) << next->body;
    EXPECT_EQ(next->body, fetchBody(expected));
  }
  // One fetch before the move and three after it make four rotations, which bring two elements
  // back to x:1, y:2. Asking the promoted server directly shows that the rotations were written
  // there.
  EXPECT_EQ(set.Replica().Cli({"lindex", "proxy:http:pk_3", "0"}), "x:1");
  EXPECT_EQ(service->Stop(), 0);
}

TEST(Sentinel, ADeadFirstSentinelIsPassedOverToFindTheMaster) {
  SentinelSet set;
  // A single element rotates onto itself, so the answer is s:1 in each case however many fetches
  // the polling makes. A request without pk reads the pk_0 list.
  set.Master().Cli({"rpush", "proxy:socks5:pk_0", "s:1"});
  auto addrs = set.SentinelAddrs();
  testsupport::TakenPort silent;  // accepts connections and never answers
  struct Case {
    const char* name;
    std::function<std::string()> firstAddr;  // runs just before the service starts
  };
  const Case cases[] = {
      {"nothing listens there", [] { return "127.0.0.1:" + std::to_string(testsupport::FreePort()); }},
      {"a port that accepts and never answers", [&] { return "127.0.0.1:" + std::to_string(silent.port()); }},
      {"a stopped sentinel",
       [&] {
         set.StopSentinel(0);
         return addrs[0];
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> list = {c.firstAddr(), addrs[1], addrs[2]};
    unsigned short httpPort = testsupport::FreePort();
    auto service = startService(sentinelConfig(set.Name(), list, httpPort), httpPort);
    ASSERT_TRUE(service->ready()) << service->Stderr();
    std::optional<testsupport::HttpResponse> last;
    // An open HTTP port does not prove that the master has been found, so early answers may be
    // failures and the fetch is repeated.
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          last = service->AuthGet("/crawl/proxy/socks5/fetch");
          return last && last->status == 200;
        },
        10s))
        << (last ? last->body : "no answer") << "\n"
        << service->Stderr();
    // The expectation above does not end the test when it fails, so last may still be empty here.
    if (last && last->status == 200) {
      EXPECT_EQ(last->body, fetchBody("socks5://s:1"));
    }
    EXPECT_EQ(service->Stop(), 0);
  }
}

TEST(Sentinel, AFloodOfMoveAnnouncementsWritesAFewMergedLogLinesThatEndAtTheLastMaster) {
  // 2 s of a sentinel announcing a move every 5 ms, between two masters, ending where it began.
  constexpr std::size_t kAnnouncements = 400;
  constexpr auto kAnnouncementInterval = 5ms;
  // Per kind of line (the master's whereabouts; Redis lost or back): the few written at once (3 and
  // 6), and one merged line for each of the two windows the flood may reach.
  constexpr std::size_t kMostLinesPerKind = 8;
  // A merged line is written when its window ends, at most 10 s after the flood's last move.
  constexpr auto kMergedLineBound = 30s;

  // The flood's merged line comes when its window ends, or at once when the service stops first.
  // Stopped at once, the last announcement may not have been read yet: the last line is a merged
  // move, but not necessarily the last move.
  for (const bool stopAtOnce : {false, true}) {
    SCOPED_TRACE(stopAtOnce ? "stopped at once" : "left running");
    testsupport::RedisServer first, second;
    for (auto* server : {&first, &second}) server->Cli({"rpush", "proxy:http:pk_4", "f:1", "g:2"});
    testsupport::AnnouncingSentinel sentinel("mymaster", first.address());
    unsigned short httpPort = testsupport::FreePort();
    auto service = startService(sentinelConfig("mymaster", {sentinel.address()}, httpPort), httpPort);
    ASSERT_TRUE(service->ready()) << service->Stderr();
    auto r = service->AuthGet("/crawl/proxy/http/fetch?pk=4");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(sentinel.WaitSubscribed(10s));

    e2e::FetchLoad load(httpPort, "/crawl/proxy/http/fetch?pk=4", 3);
    sentinel.Flood(second.address(), kAnnouncements, kAnnouncementInterval);
    load.Stop();

    // The last word on the master names where the flood left it and how many moves it stands for.
    const std::string masterLine = "redis: master \"mymaster\" ";
    const std::string lastMove =
        masterLine + "moved from " + (stopAtOnce ? "" : second.address() + " to " + first.address() + " (");
    const auto endsOnAMergedMove = [&](const std::vector<std::string>& lines) {
      return !lines.empty() && lines.back().find(lastMove) != std::string::npos && mergedCount(lines.back()) > 0;
    };
    if (!stopAtOnce) {
      EXPECT_TRUE(testsupport::Eventually([&] { return endsOnAMergedMove(linesWith(service->Stderr(), masterLine)); },
                                          kMergedLineBound))
          << service->Stderr();
    }
    EXPECT_EQ(service->Stop(), 0);
    // Stopped, the service has written every line; the last word on the connection, if any was
    // said, is that it is back.
    const std::string log = service->Stderr();
    const std::vector<std::string> masterLines = linesWith(log, masterLine);
    const std::vector<std::string> connectionLines = linesWith(log, "redis: connection ");
    EXPECT_TRUE(endsOnAMergedMove(masterLines)) << log;
    EXPECT_TRUE(connectionLines.empty() ||
                connectionLines.back().find("redis: connection back after ") != std::string::npos)
        << log;
    EXPECT_LE(masterLines.size(), kMostLinesPerKind) << log;
    EXPECT_LE(connectionLines.size(), kMostLinesPerKind) << log;

    // Each announcement moves the master: the lines stand for most of them, not a handful.
    long moves = 0, merged = 0;
    for (const auto& line : masterLines) {
      moves += mergedCount(line) > 0 ? mergedCount(line) : line.find(" moved from ") != std::string::npos;
    }
    for (const auto& lines : {masterLines, connectionLines}) {
      for (const auto& line : lines) merged += mergedCount(line);
    }
    EXPECT_GE(moves, static_cast<long>(kAnnouncements / 2)) << log;
    const auto records = load.Records();
    const auto failed = std::count_if(records.begin(), records.end(), [](const auto& f) { return f.status != 200; });
    std::cout << "flood" << (stopAtOnce ? ", stopped at once" : "") << ": " << kAnnouncements << " announcements; "
              << masterLines.size() << " master lines standing for " << moves << " moves, " << connectionLines.size()
              << " connection lines; " << merged << " merged; " << records.size() << " fetches, " << failed
              << " failed\n";
    if (!stopAtOnce) {
      RecordProperty("master_lines", static_cast<int>(masterLines.size()));
      RecordProperty("connection_lines", static_cast<int>(connectionLines.size()));
      RecordProperty("merged_changes", static_cast<int>(merged));
    }
  }
}

TEST(RedisTopologyConfig, TwoWaysToReachRedisAtOnceStopStartUpWithStatus2NamingBoth) {
  // The test starts no server at these addresses; the refusal has to come from the configuration
  // alone.
  const std::string host = "  host: 127.0.0.1\n  port: 6379\n";
  const std::string sentinel = "  sentinel:\n    master: mymaster\n    addrs: [\"127.0.0.1:26379\"]\n";
  const std::string cluster = "  cluster:\n    addrs: [\"127.0.0.1:7000\", \"127.0.0.1:7001\"]\n";
  struct Case {
    const char* name;
    std::string redisLines;
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {"host and sentinel", host + sentinel, {"redis.host", "redis.sentinel"}},
      {"host and cluster", host + cluster, {"redis.host", "redis.cluster"}},
      {"sentinel and cluster", sentinel + cluster, {"redis.sentinel", "redis.cluster"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned short httpPort = testsupport::FreePort();
    Service::Options o;
    o.config = e2e::configWith(c.redisLines, httpPort);
    // The process is expected to exit, so waiting for its port would only use up the constructor's
    // ten seconds.
    o.waitForPort = false;
    Service service(std::move(o), httpPort);
    // Wait gives an empty optional on a timeout, so a service that keeps running fails this
    // comparison just as a wrong status does.
    EXPECT_EQ(service.process().Wait(10s), std::optional<int>(2));
    std::string err = service.Stderr();
    for (const auto& name : c.named) EXPECT_NE(err.find(name), std::string::npos) << name << " in: " << err;
  }
}
