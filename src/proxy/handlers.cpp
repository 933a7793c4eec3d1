// The proxy API endpoints: fetch (take and rotate), query and getips (scans of the item hashes).
#include "proxy/handlers.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/local_time.h"
#include "envelope/response.h"
#include "metrics/metrics.h"
#include "proxy/item_decoder.h"
#include "proxy/pool.h"
#include "redis/client.h"

namespace proxy {
namespace {

// The schemes whose item hashes are listed, in scan order.
constexpr std::string_view kScanSchemes[] = {"socks5", "http"};
constexpr int kFetchTimeoutSeconds = 1;
// The success envelope around a payload.
constexpr std::size_t kEnvelopeBytes = 64;
constexpr std::string_view kClientGoneText = "the client went away while its fetch waited for an empty list";

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// a - b, held at the int64 bounds instead of wrapping, so that an absurd expiry never reads as a
// long lifetime.
int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// The fixed text of one listed record, with the comma before it.
constexpr std::size_t kRecordText = sizeof(R"(,{"expire":,"expire_time":"","pk":,"proxies":})") - 1;
constexpr std::size_t kInt64Bytes = 20;  // "-9223372036854775808"
// The longest a record takes besides its proxies object.
constexpr std::size_t kRecordBytes = kRecordText + 2 * kInt64Bytes + local_time::kMaxCivilTimeBytes;

// Copies a literal's text (without its terminating zero) to out; returns its end.
template <std::size_t N>
char* put(char* out, const char (&literal)[N]) {
  std::memcpy(out, literal, N - 1);
  return out + N - 1;
}

// One listed item: the record's numbers and where its encoded "proxies" object lies in the
// listing's shared text.
struct Listed {
  int64_t expire;
  int64_t pk;
  std::size_t begin;
  std::size_t end;
};

// {"http":...,"https":...} with both texts encoded; the same text for both (fetch) is encoded once.
void appendProxiesObject(std::string& out, std::string_view http, std::string_view https) {
  out.append(R"({"http":)");
  const std::size_t at = out.size();
  json::AppendString(out, http);
  const std::size_t encoded = out.size() - at;
  if (https.data() == http.data() && https.size() == http.size()) {
    out.reserve(out.size() + encoded + 11);  // the copy below reads from out itself
    out.append(R"(,"https":)");
    out.append(out.data() + at, encoded);
  } else {
    out.append(R"(,"https":)");
    json::AppendString(out, https);
  }
  out.push_back('}');
}

// The scan of query and getips: each scheme's item hash in scan order (both read together), its
// items decoded and filtered. begin(s, items) sees scheme s's hash before its items (to size
// buffers), take(s, field, proxy) each item that passes. The first failing read or malformed item,
// in scan order, answers 500 with its error text, and the scan returns false.
template <class Begin, class Take>
boost::asio::awaitable<bool> scanItems(redis::Client& redisClient, http::Context& ctx, int64_t filter, Begin begin,
                                       Take take) {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> all;
    for (std::string_view scheme : kScanSchemes) all.push_back(ItemHashKey(scheme));
    return all;
  }();
  std::vector<Result<redis::FieldValues>> hashes = co_await redisClient.HGetAll(keys);
  ProxyDecoder decoder;
  for (std::size_t s = 0; s < std::size(kScanSchemes); ++s) {
    Result<redis::FieldValues>& hash = hashes[s];
    if (!hash) {
      HandleError(500, ctx, hash.error());
      co_return false;
    }
    begin(s, hash.value());
    for (const auto [field, value] : hash.value()) {
      if (!decoder.Decode(value)) {
        HandleError(500, ctx, decoder.Error());
        co_return false;
      }
      const ProxyView p = decoder.Decoded();
      if (filter != 0 && p.pk != filter) continue;
      take(s, field, p);
    }
  }
  co_return true;
}

}  // namespace

int64_t ParsePkFilter(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return 0;
  // Accumulated towards the sign's side so that the minimum is reachable without overflow.
  int64_t v = 0;
  bool clamped = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    if (clamped) continue;
    if (negative ? __builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, d, &v)
                 : __builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, d, &v)) {
      clamped = true;
      v = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
  }
  return v;
}

Api::Api(redis::Client& redisClient) : now(systemNow), redisClient_(redisClient) {}

boost::asio::awaitable<void> Api::GetProxy(http::Context& ctx) {
  std::string_view scheme = ctx.Param("scheme");
  std::string key = RotationListKey(scheme, ctx.Query("pk", "0"));
  // The take and rotation in one step on the shared connection; only an empty list waits, on a
  // connection of its own, so that a dry pool never holds up the fetches of the others.
  Result<std::string> taken = co_await redisClient_.RPopLPush(key, key);
  if (!taken && taken.error() == redis::kNilText) {
    using namespace boost::asio::experimental::awaitable_operators;
    // A client that hangs up stops the wait: nobody is left to answer.
    auto raced = co_await (redisClient_.BRPopLPush(key, key, kFetchTimeoutSeconds) || ctx.PeerGone());
    if (raced.index() == 1) {
      metrics::Fetch(scheme, metrics::FetchOutcome::kEmpty);
      HandleError(500, ctx, std::string(kClientGoneText));
      co_return;
    }
    taken = std::move(std::get<0>(raced));
  }
  if (!taken) {
    metrics::Fetch(scheme,
                   taken.error() == redis::kNilText ? metrics::FetchOutcome::kEmpty : metrics::FetchOutcome::kFailed);
    HandleError(500, ctx, taken.error());
    co_return;
  }
  metrics::Fetch(scheme, metrics::FetchOutcome::kHandedOut);
  std::string url;
  url.reserve(scheme.size() + 3 + taken.value().size());
  url.append(scheme).append("://").append(taken.value());
  std::string body;
  body.reserve(2 * url.size() + 36 + kEnvelopeBytes);
  BeginSuccess(body);
  appendProxiesObject(body, url, url);
  EndSuccess(ctx, std::move(body));
}

boost::asio::awaitable<void> Api::GetAllProxy(http::Context& ctx) {
  const int64_t filter = ParsePkFilter(ctx.Query("pk", "0"));
  std::vector<Listed> items;
  std::string proxies;  // every listed item's "proxies" object, back to back
  const bool scanned = co_await scanItems(
      redisClient_, ctx, filter,
      [&](std::size_t, const redis::FieldValues& hash) {
        proxies.reserve(proxies.size() + hash.TextSize());
        items.reserve(items.size() + hash.size());
      },
      [&](std::size_t, std::string_view, const ProxyView& p) {
        const std::size_t begin = proxies.size();
        appendProxiesObject(proxies, p.http, p.https);
        items.push_back({p.expire, p.pk, begin, proxies.size()});
      });
  if (!scanned) co_return;

  const int64_t nowSeconds = now();
  // Sorting (remaining, index) pairs keeps the records in place.
  std::vector<std::pair<int64_t, std::size_t>> order;
  order.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) order.emplace_back(saturatingSub(items[i].expire, nowSeconds), i);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  // The listing goes straight into the reply body, inside the envelope: room for every record at
  // its longest first, then each written in place and the rest cut off.
  std::string data;
  data.reserve(2 + proxies.size() + items.size() * kRecordBytes + kEnvelopeBytes);
  BeginSuccess(data);
  data.push_back('[');
  const std::size_t start = data.size();
  data.resize(start + proxies.size() + items.size() * kRecordBytes);
  char* out = data.data() + start;
  local_time::LocalClock clock;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Listed& item = items[order[k].second];
    if (k) *out++ = ',';
    // Keys in byte order: expire, expire_time, pk, proxies.
    out = put(out, R"({"expire":)");
    out = std::to_chars(out, out + kInt64Bytes, order[k].first).ptr;
    out = put(out, R"(,"expire_time":")");
    out = clock.Write(out, item.expire);
    out = put(out, R"(","pk":)");
    out = std::to_chars(out, out + kInt64Bytes, item.pk).ptr;
    out = put(out, R"(,"proxies":)");
    std::memcpy(out, proxies.data() + item.begin, item.end - item.begin);
    out += item.end - item.begin;
    *out++ = '}';
  }
  data.resize(static_cast<std::size_t>(out - data.data()));
  data.push_back(']');
  EndSuccess(ctx, std::move(data));
}

boost::asio::awaitable<void> Api::GetAllProxyIp(http::Context& ctx) {
  const int64_t filter = ParsePkFilter(ctx.Query("pk", "0"));
  std::string hosts[std::size(kScanSchemes)];  // each scheme's JSON array
  const bool scanned = co_await scanItems(
      redisClient_, ctx, filter,
      [&](std::size_t s, const redis::FieldValues& hash) {
        std::size_t estimate = 2;
        for (const auto [field, value] : hash) estimate += field.size() + 3;
        hosts[s].reserve(estimate);
        hosts[s].push_back('[');
      },
      [&](std::size_t s, std::string_view field, const ProxyView&) {
        if (hosts[s].size() > 1) hosts[s].push_back(',');
        json::AppendString(hosts[s], field);
      });
  if (!scanned) co_return;
  for (std::string& out : hosts) out.push_back(']');
  // Keys in byte order: "http" before "socks5", the reverse of the scan order.
  std::string data;
  data.reserve(hosts[0].size() + hosts[1].size() + 24 + kEnvelopeBytes);
  BeginSuccess(data);
  data.append(R"({"http":)").append(hosts[1]).append(R"(,"socks5":)").append(hosts[0]).push_back('}');
  EndSuccess(ctx, std::move(data));
}

}  // namespace proxy
