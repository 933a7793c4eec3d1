// The process-wide registry of the service's metrics and their exposition.
#include "metrics/metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "metrics/cells.h"
#include "metrics/process_stats.h"

#ifndef PROXYDEALER_VERSION
// A build that does not define these macros still compiles, and its build info sample then carries
// "unknown" as the label value.
#define PROXYDEALER_VERSION "unknown"
#endif
#ifndef PROXYDEALER_COMMIT
#define PROXYDEALER_COMMIT "unknown"
#endif

namespace metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr std::string_view kUnmatchedRoute = "unmatched";

// A label value that comes from a request (the scheme a client asked for) is kept only when it
// looks like a scheme: short, and of the characters a pool key's scheme uses. Anything else is
// counted under "other", so that what clients send can neither bloat a scrape nor slow it down.
constexpr std::size_t kMaxRequestLabelBytes = 32;
constexpr std::string_view kOtherLabel = "other";

std::string_view requestLabel(std::string_view value) {
  if (value.empty() || value.size() > kMaxRequestLabelBytes) return kOtherLabel;
  for (const char c : value) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '.' || c == '-' || c == '+';
    if (!allowed) return kOtherLabel;
  }
  return value;
}

struct Registry {
  LabeledFamily<2, CounterCell> httpRequests;    // route, code
  LabeledFamily<1, HistogramCell> httpDuration;  // route
  SlotValue httpConnections;
  LabeledFamily<2, CounterCell> fetches;       // scheme, outcome
  LabeledFamily<1, CounterCell> authRefusals;  // reason
  SlotValue authCacheEntries, authCacheHits, authCacheMisses, passwordChecksInFlight;
  LabeledFamily<0, HistogramCell> passwordCheckDuration;
  LabeledFamily<2, CounterCell> redisCommands;  // command, outcome
  SlotValue redisRetries, redisConnectFailures, redisWaits, redisPoolTimeouts, redisSharedReads;
  SlotValue redisConnectionsOpen, redisConnectionsInUse, redisConnectFailing, redisClusterNodes;

  // Guards the pool fields below: RecordPoolPass writes them and appendPoolFamilies reads them,
  // both with the lock held.
  std::mutex poolMu;  // the pool figures are written by the background pass, once per pass
  // Turns true at the first recorded pass, even a failed one; until then the scrape leaves the
  // pool families out.
  bool poolPassed = false;
  bool poolSuccess = false;
  bool poolTruncated = false;
  double poolTimestamp = 0;
  std::vector<PoolList> poolLists;
  std::vector<PoolScheme> poolSchemes;
};

Registry& registry() {
  // Built on first use, and the language makes that initialisation happen once even when several
  // threads arrive together.
  static Registry r;
  return r;
}

std::string_view outcomeText(FetchOutcome o) {
  switch (o) {
    case FetchOutcome::kHandedOut:
      return "handed_out";
    case FetchOutcome::kEmpty:
      return "empty";
    case FetchOutcome::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumerators; it gives such a value a valid label.
  return "failed";
}

// Starts a family without samples; the caller pushes them. The serializer picks which field of a
// sample to print by this type, so a Gauge family needs gaugeSample and a Counter family
// counterSample.
MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

ClientMetric gaugeSample(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  return m;
}

ClientMetric counterSample(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  return m;
}

MetricFamily singleGauge(std::string name, std::string help, double value) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Gauge);
  f.metric.push_back(gaugeSample(value));
  return f;
}

MetricFamily singleCounter(std::string name, std::string help, double value) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Counter);
  f.metric.push_back(counterSample(value));
  return f;
}

// A labeled counter family folded over the slots: label sets that no worker has counted yet are
// absent, and the overflow set appears only once it has counted something.
template <std::size_t K>
MetricFamily foldCounters(const LabeledFamily<K, CounterCell>& cells, std::string name, std::string help,
                          const std::array<std::string, K>& labelNames) {
  // Merges the same label set from different slots: 3 in one slot and 4 in another become one
  // sample of 7. The map's ordering also keeps the samples sorted by label values from scrape to
  // scrape.
  std::map<std::array<std::string, K>, uint64_t> sums;
  cells.ForEach([&](const std::array<std::string, K>& labels, const CounterCell& c) {
    const uint64_t n = c.count.load(std::memory_order_relaxed);
    // ForEach passes every slot's overflow entry, used or not, and an entry may be published just
    // before its first Add; both still read 0 here and would otherwise show up as empty samples.
    if (n != 0) sums[labels] += n;
  });
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Counter);
  for (const auto& [labels, n] : sums) {
    std::vector<ClientMetric::Label> l;
    for (std::size_t k = 0; k < K; ++k) l.push_back({labelNames[k], labels[k]});
    f.metric.push_back(counterSample(static_cast<double>(n), std::move(l)));
  }
  return f;
}

// A plain, non-atomic total of the HistogramCells that share a label set, with the same bucket
// layout.
struct HistogramSum {
  std::array<uint64_t, kDurationBuckets.size() + 1> buckets{};
  uint64_t sumNanos = 0;
};

// Folds the slots as foldCounters does, then turns the separate bucket counts into the cumulative
// ones that Prometheus expects. alwaysShow is meant for a family without labels: with labels it
// would add a series whose label values are all empty.
template <std::size_t K>
MetricFamily foldHistograms(const LabeledFamily<K, HistogramCell>& cells, std::string name, std::string help,
                            const std::array<std::string, K>& labelNames, bool alwaysShow) {
  std::map<std::array<std::string, K>, HistogramSum> sums;
  // Indexing the map creates a zeroed entry, so the histogram is exposed with zero counts before
  // its first observation.
  if (alwaysShow) sums[std::array<std::string, K>{}];
  cells.ForEach([&](const std::array<std::string, K>& labels, const HistogramCell& c) {
    HistogramSum one;
    uint64_t total = 0;
    // Each bucket is loaded once into a local copy, so the test for emptiness and the figures
    // added afterwards come from the same reads even while workers keep observing.
    for (std::size_t b = 0; b < one.buckets.size(); ++b)
      total += one.buckets[b] = c.buckets[b].load(std::memory_order_relaxed);
    if (total == 0) return;
    HistogramSum& s = sums[labels];
    for (std::size_t b = 0; b < one.buckets.size(); ++b) s.buckets[b] += one.buckets[b];
    // Read apart from the buckets and with relaxed ordering, so an observation made during the
    // scrape may be in the counts and not yet in the sum, or the other way round.
    s.sumNanos += c.sumNanos.load(std::memory_order_relaxed);
  });
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Histogram);
  for (const auto& [labels, s] : sums) {
    ClientMetric m;
    for (std::size_t k = 0; k < K; ++k) m.label.push_back({labelNames[k], labels[k]});
    // Bucket counts of 2, 0 and 3 go out as 2, 2 and 5: each one includes all the shorter
    // durations.
    uint64_t cumulative = 0;
    for (std::size_t b = 0; b < s.buckets.size(); ++b) {
      cumulative += s.buckets[b];
      // There is one more bucket than there are bounds; index 14, the last, gets infinity.
      const double bound = b < kDurationBuckets.size() ? kDurationBuckets[b] : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back({cumulative, bound});
    }
    // Taken from the running total rather than counted separately, so it always equals the +Inf
    // bucket.
    m.histogram.sample_count = cumulative;
    // Slots add whole nanoseconds, which keeps the sum exact; it becomes seconds only here,
    // 1500000000 giving 1.5.
    m.histogram.sample_sum = static_cast<double>(s.sumNanos) / 1e9;
    f.metric.push_back(std::move(m));
  }
  return f;
}

void appendPoolFamilies(std::vector<MetricFamily>& out) {
  Registry& r = registry();
  // Held until the families are built, so that all the figures come from one state of the registry
  // and a pass ending meanwhile waits.
  std::lock_guard lock(r.poolMu);
  if (!r.poolPassed) return;
  MetricFamily lists = family("proxydealer_pool_list_length", "Entries in each rotation list.", MetricType::Gauge);
  for (const PoolList& l : r.poolLists) {
    lists.metric.push_back(gaugeSample(static_cast<double>(l.length), {{"pk", l.pk}, {"scheme", l.scheme}}));
  }
  MetricFamily items = family("proxydealer_pool_items", "Items in each scheme's item hash.", MetricType::Gauge);
  MetricFamily soon = family("proxydealer_pool_items_expiring_soon",
                             "Items whose expiry lies within the next 300 seconds.", MetricType::Gauge);
  MetricFamily expired =
      family("proxydealer_pool_items_expired", "Items whose expiry has already passed.", MetricType::Gauge);
  for (const PoolScheme& s : r.poolSchemes) {
    items.metric.push_back(gaugeSample(static_cast<double>(s.items), {{"scheme", s.scheme}}));
    soon.metric.push_back(gaugeSample(static_cast<double>(s.expiringSoon), {{"scheme", s.scheme}}));
    expired.metric.push_back(gaugeSample(static_cast<double>(s.expired), {{"scheme", s.scheme}}));
  }
  out.push_back(std::move(lists));
  out.push_back(std::move(items));
  out.push_back(std::move(soon));
  out.push_back(std::move(expired));
  out.push_back(singleGauge("proxydealer_pool_scan_truncated", "1 when the last pass stopped at its bound of keys.",
                            r.poolTruncated ? 1 : 0));
  out.push_back(singleGauge("proxydealer_pool_scan_timestamp_seconds",
                            "Unix time the last complete pass of the pool ended.", r.poolTimestamp));
  // Read together with the timestamp: 0 here beside an older timestamp means that the figures
  // above are from an earlier pass. If no pass has succeeded yet, the timestamp is 0 and the lists
  // have no samples.
  out.push_back(
      singleGauge("proxydealer_pool_scan_success", "1 if the last pass of the pool succeeded.", r.poolSuccess ? 1 : 0));
}

}  // namespace

void HttpRequest(std::string_view route, int status, std::chrono::nanoseconds duration) {
  Registry& r = registry();
  // Requests without a route share one label value, so arbitrary paths do not use up the table's
  // 64 entries.
  if (route.empty()) route = kUnmatchedRoute;
  // The longest int, "-2147483648", takes 11 characters, so to_chars cannot run out of room and
  // its error code can be ignored.
  char code[12];
  auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  (void)ec;
  // The code label points into the local buffer; that is enough because At copies the texts into
  // the entry when it claims one.
  r.httpRequests.At({route, std::string_view(code, static_cast<std::size_t>(end - code))}).Add(1);
  r.httpDuration.At({route}).Observe(duration);
}

// Opening and closing may be counted on different threads. One slot can then go negative, but the
// sum over the slots is still the number open.
void HttpConnectionOpened() { registry().httpConnections.Add(1); }
void HttpConnectionClosed() { registry().httpConnections.Add(-1); }

void Fetch(std::string_view scheme, FetchOutcome outcome) {
  registry().fetches.At({requestLabel(scheme), outcomeText(outcome)}).Add(1);
}

void AuthRefusal(std::string_view reason) { registry().authRefusals.At({reason}).Add(1); }
void AuthCacheHit() { registry().authCacheHits.Add(1); }
void AuthCacheMiss() { registry().authCacheMisses.Add(1); }
// Deltas from any thread add up, since the scrape reports only the sum of the slots.
void AuthCacheEntries(int64_t delta) { registry().authCacheEntries.Add(delta); }
void PasswordCheckStarted() { registry().passwordChecksInFlight.Add(1); }
// Must be paired with one PasswordCheckStarted, or the in-flight gauge drifts; the two may run on
// different threads.
void PasswordCheckFinished(std::chrono::nanoseconds duration) {
  Registry& r = registry();
  r.passwordChecksInFlight.Add(-1);
  r.passwordCheckDuration.At({}).Observe(duration);
}

void RedisCommand(std::string_view command, std::string_view outcome) {
  registry().redisCommands.At({command, outcome}).Add(1);
}
void RedisRetry() { registry().redisRetries.Add(1); }
void RedisConnectFailure() { registry().redisConnectFailures.Add(1); }
void RedisWait() { registry().redisWaits.Add(1); }
void RedisPoolTimeout() { registry().redisPoolTimeouts.Add(1); }
void RedisSharedRead() { registry().redisSharedReads.Add(1); }
void SetRedisConnectionsOpen(int64_t n) { registry().redisConnectionsOpen.Set(n); }
void SetRedisConnectionsInUse(int64_t n) { registry().redisConnectionsInUse.Set(n); }
void SetRedisConnectFailing(bool failing) { registry().redisConnectFailing.Set(failing ? 1 : 0); }
void SetRedisClusterNodes(int64_t n) { registry().redisClusterNodes.Set(n); }

// Takes the pass by value so that its vectors can be moved into the registry, which keeps the time
// under the lock short.
void RecordPoolPass(PoolPass pass, std::chrono::system_clock::time_point ended) {
  Registry& r = registry();
  std::lock_guard lock(r.poolMu);
  r.poolPassed = true;
  r.poolSuccess = pass.success;
  // The flags are set before this return, so even a failed first pass makes the pool families
  // appear, with success at 0.
  if (!pass.success) return;
  r.poolTruncated = pass.truncated;
  r.poolTimestamp = std::chrono::duration<double>(ended.time_since_epoch()).count();
  r.poolLists = std::move(pass.lists);
  r.poolSchemes = std::move(pass.schemes);
}

std::string Exposition() {
  Registry& r = registry();
  std::vector<MetricFamily> families;
  families.push_back(foldCounters(r.httpRequests, "proxydealer_http_requests_total",
                                  "HTTP requests answered, by route pattern and status code.", {"route", "code"}));
  families.push_back(
      foldHistograms(r.httpDuration, "proxydealer_http_request_duration_seconds",
                     "Time from a request having arrived whole to its answer being ready to send, by route pattern.",
                     {"route"}, false));
  families.push_back(singleGauge("proxydealer_http_connections_open", "HTTP connections open.",
                                 static_cast<double>(r.httpConnections.Sum())));
  families.push_back(
      foldCounters(r.fetches, "proxydealer_fetch_total", "Fetches by scheme and outcome.", {"scheme", "outcome"}));
  families.push_back(foldCounters(r.authRefusals, "proxydealer_auth_refusals_total",
                                  "Requests refused by authentication, by the refusal's message.", {"reason"}));
  families.push_back(singleGauge("proxydealer_auth_cache_entries", "Credentials in the credential cache.",
                                 static_cast<double>(r.authCacheEntries.Sum())));
  families.push_back(singleCounter("proxydealer_auth_cache_hits_total", "Credentials found in the cache.",
                                   static_cast<double>(r.authCacheHits.Sum())));
  families.push_back(singleCounter("proxydealer_auth_cache_misses_total",
                                   "Credentials not in the cache, checked with bcrypt.",
                                   static_cast<double>(r.authCacheMisses.Sum())));
  families.push_back(singleGauge("proxydealer_auth_password_checks_in_flight", "bcrypt checks running or queued.",
                                 static_cast<double>(r.passwordChecksInFlight.Sum())));
  families.push_back(foldHistograms(r.passwordCheckDuration, "proxydealer_auth_password_check_duration_seconds",
                                    "Time a bcrypt check took, queueing included.", {}, true));
  families.push_back(foldCounters(r.redisCommands, "proxydealer_redis_commands_total",
                                  "Redis commands by command and outcome.", {"command", "outcome"}));
  families.push_back(singleCounter("proxydealer_redis_retries_total", "Redis commands tried again.",
                                   static_cast<double>(r.redisRetries.Sum())));
  families.push_back(singleCounter("proxydealer_redis_connect_failures_total", "Failed connects to Redis.",
                                   static_cast<double>(r.redisConnectFailures.Sum())));
  families.push_back(singleGauge("proxydealer_redis_connections_open", "Redis connections open.",
                                 static_cast<double>(r.redisConnectionsOpen.Sum())));
  families.push_back(singleGauge("proxydealer_redis_connections_in_use", "Redis connections leased to commands.",
                                 static_cast<double>(r.redisConnectionsInUse.Sum())));
  families.push_back(singleCounter("proxydealer_redis_connection_waits_total",
                                   "Commands that waited for a free Redis connection.",
                                   static_cast<double>(r.redisWaits.Sum())));
  families.push_back(singleCounter("proxydealer_redis_pool_timeouts_total",
                                   "Commands that gave up waiting for a Redis connection.",
                                   static_cast<double>(r.redisPoolTimeouts.Sum())));
  families.push_back(singleCounter("proxydealer_redis_shared_reads_total",
                                   "Reads answered by the same read sent once for several callers.",
                                   static_cast<double>(r.redisSharedReads.Sum())));
  families.push_back(singleGauge("proxydealer_redis_connect_failing",
                                 "1 while connects to Redis keep failing on any worker.",
                                 r.redisConnectFailing.Max() > 0 ? 1 : 0));
  families.push_back(singleGauge("proxydealer_redis_cluster_nodes",
                                 "Redis Cluster nodes known, summed over workers: the slot map's and redirect targets.",
                                 static_cast<double>(r.redisClusterNodes.Sum())));
  appendPoolFamilies(families);

  if (auto p = ReadProcessStats()) {
    families.push_back(singleGauge("process_start_time_seconds",
                                   "Start time of the process since unix epoch in seconds.", p->startTimeSeconds));
    families.push_back(
        singleGauge("process_resident_memory_bytes", "Resident memory size in bytes.", p->residentBytes));
    families.push_back(singleGauge("process_open_fds", "Number of open file descriptors.", p->openFds));
    families.push_back(
        singleCounter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", p->cpuSeconds));
  }
  MetricFamily build =
      family("proxydealer_build_info", "The version and commit the binary was built from.", MetricType::Gauge);
  build.metric.push_back(gaugeSample(1, {{"commit", PROXYDEALER_COMMIT}, {"version", PROXYDEALER_VERSION}}));
  families.push_back(std::move(build));

  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace metrics
