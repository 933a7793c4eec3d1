// The metrics' folding over workers and their exposition text, without sockets.
#include "support/exposition.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <string>
#include <thread>

#include "base/workers.h"
#include "metrics/metrics.h"
#include "metrics/process_stats.h"

namespace {

// A series that the text does not contain reads as "absent", which keeps it apart from one that is
// present with the value "0".
std::string sample(const std::string& text, const std::string& series) { return testsupport::Sample(text, series); }

// Runs fn n times on each of the workers and n times on this (non-worker) thread.
void onEveryThread(Workers& workers, int n, const std::function<void()>& fn) {
  std::vector<std::future<void>> done;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    // The handler shares ownership of the promise and holds its own copy of fn, so both stay valid
    // even if this function returns early on a timeout.
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    boost::asio::post(workers.at(i), [p, n, fn] {
      for (int k = 0; k < n; ++k) fn();
      p->set_value();
    });
  }
  for (int k = 0; k < n; ++k) fn();
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on to its own
  // checks.
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace

TEST(Exposition, CountersFromEveryWorkerAndOtherThreadsAddUp) {
  Workers workers(3);
  workers.Start();
  onEveryThread(workers, 1000, [] {
    metrics::Fetch("fold-test", metrics::FetchOutcome::kHandedOut);
    metrics::Fetch("fold-test", metrics::FetchOutcome::kEmpty);
    metrics::AuthRefusal("fold-test reason");
  });
  // The text is taken after the workers have stopped, so what they counted must outlast them.
  // Three workers and this thread at 1000 rounds each give 4000.
  workers.Stop();
  const std::string text = metrics::Exposition();
  EXPECT_EQ(sample(text, R"(proxydealer_fetch_total{scheme="fold-test",outcome="handed_out"})"), "4000");
  EXPECT_EQ(sample(text, R"(proxydealer_fetch_total{scheme="fold-test",outcome="empty"})"), "4000");
  EXPECT_EQ(sample(text, R"(proxydealer_auth_refusals_total{reason="fold-test reason"})"), "4000");
  // An outcome never counted for a scheme has no series at all, rather than one at zero.
  EXPECT_EQ(sample(text, R"(proxydealer_fetch_total{scheme="fold-test",outcome="failed"})"), "absent");
}

TEST(Exposition, HistogramBucketsAreCumulativeWithTheirCountAndSum) {
  const std::string route = "/histogram-test";
  for (auto ms : {0, 3, 3, 700, 20000}) metrics::HttpRequest(route, 200, std::chrono::milliseconds(ms));
  // The histogram is labelled by route alone, so this 503 joins the five 200s in its buckets,
  // count and sum; only the request counter splits them by code.
  metrics::HttpRequest(route, 503, std::chrono::milliseconds(1));
  const std::string text = metrics::Exposition();
  const std::string name = "proxydealer_http_request_duration_seconds";
  // The brace is left open so that each lookup can close it directly or append le or code first.
  const std::string labels = "{route=\"" + route + "\"";
  // A bucket counts all durations up to and including its bound. 0 ms falls under 0.0005, the 1 ms
  // request lands exactly on 0.001 and makes 2, the two of 3 ms make 4, 700 ms makes 5 at bound 1,
  // and 20 s shows only in +Inf.
  struct Case {
    const char* le;
    const char* count;
  } cases[] = {{"0.0005", "1"}, {"0.001", "2"}, {"0.005", "4"}, {"0.5", "4"}, {"1", "5"}, {"10", "5"}, {"+Inf", "6"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.le);
    EXPECT_EQ(sample(text, name + "_bucket" + labels + ",le=\"" + c.le + "\"}"), c.count);
  }
  EXPECT_EQ(sample(text, name + "_count" + labels + "}"), "6");
  // In milliseconds 0 + 3 + 3 + 700 + 20000 + 1 = 20707, written in seconds.
  EXPECT_EQ(sample(text, name + "_sum" + labels + "}"), "20.707");
  EXPECT_EQ(sample(text, "proxydealer_http_requests_total" + labels + ",code=\"200\"}"), "5");
  EXPECT_EQ(sample(text, "proxydealer_http_requests_total" + labels + ",code=\"503\"}"), "1");
}

TEST(Exposition, NoRouteCountsAsUnmatched) {
  metrics::HttpRequest("", 404, std::chrono::milliseconds(1));
  // The metrics are shared by the whole process, so only presence is checked; an exact count would
  // depend on which other tests ran.
  EXPECT_NE(sample(metrics::Exposition(), R"(proxydealer_http_requests_total{route="unmatched",code="404"})"),
            "absent");
}

TEST(Exposition, LabelSetsBeyondATablesRoomAreCountedAsOther) {
  for (int i = 0; i < 200; ++i) metrics::RedisCommand("CMD" + std::to_string(i), "ok");
  const std::string text = metrics::Exposition();
  int shown = 0;
  for (int i = 0; i < 200; ++i) {
    if (sample(text, "proxydealer_redis_commands_total{command=\"CMD" + std::to_string(i) + "\",outcome=\"ok\"}") !=
        "absent")
      ++shown;
  }
  const std::string other = sample(text, R"(proxydealer_redis_commands_total{command="other",outcome="other"})");
  // Must stop the test here, because std::stoi throws on "absent".
  ASSERT_NE(other, "absent");
  // The table's size is not pinned, only that nothing is lost: each command has its own series or
  // is counted in the "other" one. An overflowing set loses its outcome label too, although "ok"
  // was sent.
  EXPECT_EQ(shown + std::stoi(other), 200);
}

TEST(Exposition, ASchemeFromARequestIsAShortSchemeLikeLabelOrCountsAsOther) {
  struct Case {
    std::string scheme;
    const char* label;  // as the scrape shows it
  } cases[] = {
      {"socks5", "socks5"},
      {"my_pool.v2+tls-1", "my_pool.v2+tls-1"},
      {std::string(32, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {std::string(33, 'b'), "other"},
      {"", "other"},
      {"with space", "other"},
      {"quote\"brace}", "other"},
      {"new\nline", "other"},
      {"caf\xc3\xa9", "other"},
  };
  for (const Case& c : cases) metrics::Fetch(c.scheme, metrics::FetchOutcome::kFailed);
  const std::string text = metrics::Exposition();
  EXPECT_EQ(sample(text, R"(proxydealer_fetch_total{scheme="other",outcome="failed"})"), "6") << text;
  for (const Case& c : cases) {
    if (std::string_view(c.label) == "other") continue;
    EXPECT_EQ(sample(text, "proxydealer_fetch_total{scheme=\"" + std::string(c.label) + "\",outcome=\"failed\"}"), "1");
  }
}

TEST(Exposition, AScrapeStaysSmallWhateverSchemeNamesClientsSend) {
  // Logged-in clients choose the scheme: two hundred distinct one-megabyte names.
  for (int i = 0; i < 200; ++i) {
    std::string scheme(1 << 20, 'x');
    scheme.replace(0, std::to_string(i).size(), std::to_string(i));
    metrics::Fetch(scheme, metrics::FetchOutcome::kEmpty);
  }
  const std::string text = metrics::Exposition();
  EXPECT_LT(text.size(), 64u * 1024) << "a scrape of " << text.size() << " bytes";
  EXPECT_EQ(sample(text, R"(proxydealer_fetch_total{scheme="other",outcome="empty"})"), "200");
}

// Each worker sets only its own share of a gauge. Open connections are summed, 3 + 4 = 7, while
// the failing flag is 1 as long as one worker reports failure, so worker 1's false does not hide
// worker 0's true.
TEST(Exposition, PerWorkerGaugesAddUpAndConnectFailingIsAnyWorker) {
  Workers workers(2);
  workers.Start();
  std::promise<void> set0, set1;
  boost::asio::post(workers.at(0), [&] {
    metrics::SetRedisConnectionsOpen(3);
    metrics::SetRedisConnectFailing(true);
    set0.set_value();
  });
  boost::asio::post(workers.at(1), [&] {
    metrics::SetRedisConnectionsOpen(4);
    metrics::SetRedisConnectFailing(false);
    set1.set_value();
  });
  // The handlers write through references to these locals, and the text must not be read before
  // both have run.
  set0.get_future().wait();
  set1.get_future().wait();
  std::string text = metrics::Exposition();
  EXPECT_EQ(sample(text, "proxydealer_redis_connections_open"), "7");
  EXPECT_EQ(sample(text, "proxydealer_redis_connect_failing"), "1");
  std::promise<void> cleared;
  boost::asio::post(workers.at(0), [&] {
    metrics::SetRedisConnectFailing(false);
    metrics::SetRedisConnectionsOpen(0);
    cleared.set_value();
  });
  cleared.get_future().wait();
  text = metrics::Exposition();
  EXPECT_EQ(sample(text, "proxydealer_redis_connect_failing"), "0");
  // Worker 0 now contributes 0, and worker 1's earlier 4 still stands.
  EXPECT_EQ(sample(text, "proxydealer_redis_connections_open"), "4");
}

TEST(Exposition, AFailedPoolPassKeepsTheLastFiguresAndReportsTheFailure) {
  metrics::PoolPass good;
  good.success = true;
  good.lists.push_back({"http", "7", 12});
  good.schemes.push_back({"http", 5, 2, 1});
  metrics::RecordPoolPass(good, std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  // The failed pass carries no figures and a later time. Neither may replace the good pass: the
  // timestamp stays at 1000, and only the success flag changes.
  metrics::RecordPoolPass(metrics::PoolPass{}, std::chrono::system_clock::time_point(std::chrono::seconds(2000)));
  const std::string text = metrics::Exposition();
  EXPECT_EQ(sample(text, R"(proxydealer_pool_list_length{pk="7",scheme="http"})"), "12");
  EXPECT_EQ(sample(text, R"(proxydealer_pool_items{scheme="http"})"), "5");
  EXPECT_EQ(sample(text, R"(proxydealer_pool_items_expiring_soon{scheme="http"})"), "2");
  EXPECT_EQ(sample(text, R"(proxydealer_pool_items_expired{scheme="http"})"), "1");
  EXPECT_EQ(sample(text, "proxydealer_pool_scan_timestamp_seconds"), "1000");
  EXPECT_EQ(sample(text, "proxydealer_pool_scan_success"), "0");
}

TEST(Exposition, ProcessAndBuildFiguresArePresent) {
  const std::string text = metrics::Exposition();
  for (const char* name : {"process_start_time_seconds", "process_resident_memory_bytes", "process_open_fds",
                           "process_cpu_seconds_total"}) {
    EXPECT_NE(sample(text, name), "absent") << name;
  }
  // The leading newline requires the series to start a line, so a mention inside other text does
  // not match.
  EXPECT_NE(text.find("\nproxydealer_build_info{commit=\""), std::string::npos);
}

TEST(ProcessStats, StatLineFieldsAreReadAfterTheCommandName) {
  // A command name holding ") " must not shift the fields.
  auto ticks =
      metrics::ParseStatLine("42 (a) b) S 1 42 42 0 -1 4194560 100 0 0 0 250 75 0 0 20 0 3 0 123456 1000 200 0");
  // The name ends at the last parenthesis. Reading on from the first one would take "b)" for the
  // state and shift the fields by one, giving utime 0 and stime 250.
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->utime, 250);
  EXPECT_EQ(ticks->stime, 75);
  EXPECT_EQ(ticks->starttime, 123456);
  // A line too short to hold the fields gives no result instead of partial figures.
  EXPECT_FALSE(metrics::ParseStatLine("42 (x) S 1 2"));
  EXPECT_FALSE(metrics::ParseStatLine("no parenthesis"));
}
