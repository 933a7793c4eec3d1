// The proxy API endpoints: fetch (take and rotate), query and getips (scans of the item hashes).
#include "proxy/handlers.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json.h"
#include "proxy/pool.h"
#include "response.h"

namespace proxy {
namespace {

// The schemes whose item hashes are listed, in scan order.
constexpr std::string_view kScanSchemes[] = {"socks5", "http"};
constexpr int kFetchTimeoutSeconds = 1;

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// "YYYY-MM-DD HH:MM:SS" in local time. Instants beyond what the C library converts (years past
// its int range) are written in UTC, since no zone rule applies there anyway.
void appendLocalTime(std::string& out, int64_t unixSeconds) {
  int64_t year;
  unsigned month, day, hour, minute, second;
  std::tm tm{};
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  if (localtime_r(&t, &tm)) {
    year = static_cast<int64_t>(tm.tm_year) + 1900;
    month = static_cast<unsigned>(tm.tm_mon + 1);
    day = static_cast<unsigned>(tm.tm_mday);
    hour = static_cast<unsigned>(tm.tm_hour);
    minute = static_cast<unsigned>(tm.tm_min);
    second = static_cast<unsigned>(tm.tm_sec);
  } else {
    int64_t days = unixSeconds / 86400;
    int64_t rest = unixSeconds % 86400;
    if (rest < 0) {
      rest += 86400;
      --days;
    }
    civilFromDays(days, year, month, day);
    hour = static_cast<unsigned>(rest / 3600);
    minute = static_cast<unsigned>(rest / 60 % 60);
    second = static_cast<unsigned>(rest % 60);
  }
  if (year < 0) {
    out.push_back('-');
    year = -year;  // never near the int64 minimum: the widest year here is about 3e11
  }
  fmt::format_to(std::back_inserter(out), "{:04}", year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02} {:02}:{:02}:{:02}", month, day, hour, minute, second);
}

// Decodes and filters one scheme's items, calling take(field, proxy) for each that passes.
// Returns the decoder's error text of the first malformed item, if any.
template <class Take>
std::optional<std::string> forEachItem(redis::FieldValues& items, int64_t filter, Take&& take) {
  for (auto& [field, value] : items) {
    Result<Proxy> p = DecodeProxy(value);
    if (!p) return p.error();
    if (filter != 0 && p.value().pk != filter) continue;
    take(field, std::move(p.value()));
  }
  return std::nullopt;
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
  Result<std::string> taken = co_await redisClient_.BRPopLPush(key, key, kFetchTimeoutSeconds);
  if (!taken) {
    HandleError(500, ctx, taken.error());
    co_return;
  }
  // Both entries hold the same URL: encode it once.
  std::string url;
  url.reserve(scheme.size() + 3 + taken.value().size());
  url.append(scheme).append("://").append(taken.value());
  std::string encoded;
  encoded.reserve(url.size() + 8);
  json::AppendString(encoded, url);
  std::string data;
  data.reserve(2 * encoded.size() + 20);
  data.append(R"({"http":)").append(encoded).append(R"(,"https":)").append(encoded).push_back('}');
  Success(ctx, std::move(data));
}

boost::asio::awaitable<void> Api::GetAllProxy(http::Context& ctx) {
  const int64_t filter = ParsePkFilter(ctx.Query("pk", "0"));
  std::vector<Proxy> items;
  for (std::string_view scheme : kScanSchemes) {
    Result<redis::FieldValues> hash = co_await redisClient_.HGetAll(ItemHashKey(scheme));
    if (!hash) {
      HandleError(500, ctx, hash.error());
      co_return;
    }
    items.reserve(items.size() + hash.value().size());
    auto failed = forEachItem(hash.value(), filter,
                              [&](const std::string&, Proxy&& p) { items.push_back(std::move(p)); });
    if (failed) {
      HandleError(500, ctx, *failed);
      co_return;
    }
  }

  const int64_t nowSeconds = now();
  // Sorting (remaining, index) pairs keeps the records in place.
  std::vector<std::pair<int64_t, std::size_t>> order;
  order.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) order.emplace_back(saturatingSub(items[i].expire, nowSeconds), i);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::string data;
  std::size_t estimate = 2;
  for (const Proxy& p : items) estimate += 112 + p.proxies.http.size() + p.proxies.https.size();
  data.reserve(estimate);
  data.push_back('[');
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Proxy& p = items[order[k].second];
    if (k) data.push_back(',');
    // Keys in byte order: expire, expire_time, pk, proxies.
    data.append(R"({"expire":)");
    json::AppendInt(data, order[k].first);
    data.append(R"(,"expire_time":")");
    appendLocalTime(data, p.expire);
    data.append(R"(","pk":)");
    json::AppendInt(data, p.pk);
    data.append(R"(,"proxies":{"http":)");
    json::AppendString(data, p.proxies.http);
    data.append(R"(,"https":)");
    json::AppendString(data, p.proxies.https);
    data.append("}}");
  }
  data.push_back(']');
  Success(ctx, std::move(data));
}

boost::asio::awaitable<void> Api::GetAllProxyIp(http::Context& ctx) {
  const int64_t filter = ParsePkFilter(ctx.Query("pk", "0"));
  std::string hosts[std::size(kScanSchemes)];  // each scheme's JSON array
  for (std::size_t s = 0; s < std::size(kScanSchemes); ++s) {
    Result<redis::FieldValues> hash = co_await redisClient_.HGetAll(ItemHashKey(kScanSchemes[s]));
    if (!hash) {
      HandleError(500, ctx, hash.error());
      co_return;
    }
    std::string& out = hosts[s];
    out.push_back('[');
    auto failed = forEachItem(hash.value(), filter, [&](const std::string& field, Proxy&&) {
      if (out.size() > 1) out.push_back(',');
      json::AppendString(out, field);
    });
    if (failed) {
      HandleError(500, ctx, *failed);
      co_return;
    }
    out.push_back(']');
  }
  // Keys in byte order: "http" before "socks5", the reverse of the scan order.
  std::string data;
  data.reserve(hosts[0].size() + hosts[1].size() + 24);
  data.append(R"({"http":)").append(hosts[1]).append(R"(,"socks5":)").append(hosts[0]).push_back('}');
  Success(ctx, std::move(data));
}

}  // namespace proxy
