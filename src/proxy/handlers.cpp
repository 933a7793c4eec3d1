// The proxy API endpoints: fetch (take and rotate), query and getips (scans of the item hashes).
#include "proxy/handlers.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "envelope/response.h"
#include "proxy/pool.h"
#include "redis/client.h"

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

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The fields of a count of seconds since 1970-01-01 00:00, every day 86400 s long.
CivilTime civilFromSeconds(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  CivilTime c;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest / 60 % 60);
  c.second = static_cast<unsigned>(rest % 60);
  return c;
}

CivilTime fromTm(const std::tm& tm) {
  return {static_cast<int64_t>(tm.tm_year) + 1900, static_cast<unsigned>(tm.tm_mon + 1),
          static_cast<unsigned>(tm.tm_mday),       static_cast<unsigned>(tm.tm_hour),
          static_cast<unsigned>(tm.tm_min),        static_cast<unsigned>(tm.tm_sec)};
}

bool operator==(const CivilTime& a, const CivilTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

// Local time for the many instants of one listing. The C library's conversion is slow, so each
// hour's UTC offset is learnt once: when the offsets at the hour's first and last second agree
// (zones change offset at most once in an hour) and plain arithmetic reproduces the library's
// fields at both (zones that count leap seconds do not), every second of the hour is that offset
// away from UTC. Other hours go through the library each time. It lives for one request, so a
// changed zone takes effect with the next.
class LocalClock {
 public:
  // "YYYY-MM-DD HH:MM:SS" in local time. Instants beyond what the C library converts (years past
  // its int range) are written in UTC, since no zone rule applies there anyway.
  void Append(std::string& out, int64_t unixSeconds) {
    CivilTime c;
    if (!fromCache(unixSeconds, c)) c = convert(unixSeconds);
    int64_t year = c.year;
    if (year < 0) {
      out.push_back('-');
      year = -year;  // never near the int64 minimum: the widest year here is about 3e11
    }
    if (year < 10000) {
      char y[4];
      put2(y, static_cast<unsigned>(year / 100));
      put2(y + 2, static_cast<unsigned>(year % 100));
      out.append(y, sizeof y);
    } else {
      json::AppendInt(out, year);
    }
    char rest[15] = {'-', 0, 0, '-', 0, 0, ' ', 0, 0, ':', 0, 0, ':', 0, 0};
    put2(rest + 1, c.month);
    put2(rest + 4, c.day);
    put2(rest + 7, c.hour);
    put2(rest + 10, c.minute);
    put2(rest + 13, c.second);
    out.append(rest, sizeof rest);
  }

 private:
  static constexpr int64_t kHour = 3600;
  // Hours are cached only well inside what the library converts and int64 arithmetic holds.
  static constexpr int64_t kCacheLimit = int64_t{1} << 50;

  // The library's conversion, or UTC where it has none.
  static CivilTime convert(int64_t unixSeconds) {
    std::tm tm{};
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    if (!localtime_r(&t, &tm)) return civilFromSeconds(unixSeconds);
    return fromTm(tm);
  }

  bool fromCache(int64_t unixSeconds, CivilTime& c) {
    if (unixSeconds <= -kCacheLimit || unixSeconds >= kCacheLimit) return false;
    const int64_t hour = unixSeconds / kHour - (unixSeconds % kHour < 0 ? 1 : 0);
    if (!known_ || hour != hour_) {
      known_ = true;
      hour_ = hour;
      uniform_ = learnOffset(hour * kHour);
    }
    if (!uniform_) return false;
    const int64_t local = unixSeconds + offset_;
    int64_t day = local / 86400;
    int64_t rest = local % 86400;
    if (rest < 0) {
      rest += 86400;
      --day;
    }
    if (day != day_.days) {
      day_.days = day;
      civilFromDays(day, day_.year, day_.month, day_.day);
    }
    c.year = day_.year;
    c.month = day_.month;
    c.day = day_.day;
    c.hour = static_cast<unsigned>(rest / 3600);
    c.minute = static_cast<unsigned>(rest / 60 % 60);
    c.second = static_cast<unsigned>(rest % 60);
    return true;
  }

  // Whether the hour from `first` on has one offset throughout (then kept in offset_).
  bool learnOffset(int64_t first) {
    const int64_t last = first + kHour - 1;
    std::tm a{}, b{};
    std::time_t ta = static_cast<std::time_t>(first);
    std::time_t tb = static_cast<std::time_t>(last);
    if (!localtime_r(&ta, &a) || !localtime_r(&tb, &b) || a.tm_gmtoff != b.tm_gmtoff) return false;
    offset_ = a.tm_gmtoff;
    return civilFromSeconds(first + offset_) == fromTm(a) && civilFromSeconds(last + offset_) == fromTm(b);
  }

  bool known_ = false;    // hour_ has been looked at
  bool uniform_ = false;  // hour_ has the one offset offset_
  int64_t hour_ = 0;      // hours since the epoch, rounded down
  int64_t offset_ = 0;
  // The local date last computed from the cache.
  struct {
    int64_t days = std::numeric_limits<int64_t>::min();  // since 1970-01-01; no such day at first
    int64_t year = 0;
    unsigned month = 0, day = 0;
  } day_;
};

// One listed item: the record's numbers and where its encoded "proxies" object lies in the
// listing's shared text.
struct Listed {
  int64_t expire;
  int64_t pk;
  std::size_t begin;
  std::size_t end;
};

// Decodes and filters one scheme's items, calling take(field, proxy) for each that passes.
// Returns false, the decoder holding the error text, at the first malformed item.
template <class Take>
bool forEachItem(ProxyDecoder& decoder, const redis::FieldValues& items, int64_t filter, Take&& take) {
  for (const auto& [field, value] : items) {
    if (!decoder.Decode(value)) return false;
    const Proxy& p = decoder.proxy();
    if (filter != 0 && p.pk != filter) continue;
    take(field, p);
  }
  return true;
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
  ProxyDecoder decoder;
  std::vector<Listed> items;
  std::string proxies;  // every listed item's "proxies" object, back to back
  for (std::string_view scheme : kScanSchemes) {
    Result<redis::FieldValues> hash = co_await redisClient_.HGetAll(ItemHashKey(scheme));
    if (!hash) {
      HandleError(500, ctx, hash.error());
      co_return;
    }
    std::size_t estimate = proxies.size();
    for (const auto& fv : hash.value()) estimate += fv.second.size();
    proxies.reserve(estimate);
    items.reserve(items.size() + hash.value().size());
    bool ok = forEachItem(decoder, hash.value(), filter, [&](const std::string&, const Proxy& p) {
      const std::size_t begin = proxies.size();
      proxies.append(R"({"http":)");
      json::AppendString(proxies, p.proxies.http);
      proxies.append(R"(,"https":)");
      json::AppendString(proxies, p.proxies.https);
      proxies.push_back('}');
      items.push_back({p.expire, p.pk, begin, proxies.size()});
    });
    if (!ok) {
      HandleError(500, ctx, decoder.error());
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
  // Per item besides its proxies: the fixed text, two int64s and the time.
  data.reserve(2 + proxies.size() + items.size() * 120);
  data.push_back('[');
  LocalClock clock;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Listed& item = items[order[k].second];
    if (k) data.push_back(',');
    // Keys in byte order: expire, expire_time, pk, proxies.
    data.append(R"({"expire":)");
    json::AppendInt(data, order[k].first);
    data.append(R"(,"expire_time":")");
    clock.Append(data, item.expire);
    data.append(R"(","pk":)");
    json::AppendInt(data, item.pk);
    data.append(R"(,"proxies":)");
    data.append(proxies, item.begin, item.end - item.begin);
    data.push_back('}');
  }
  data.push_back(']');
  Success(ctx, std::move(data));
}

boost::asio::awaitable<void> Api::GetAllProxyIp(http::Context& ctx) {
  const int64_t filter = ParsePkFilter(ctx.Query("pk", "0"));
  ProxyDecoder decoder;
  std::string hosts[std::size(kScanSchemes)];  // each scheme's JSON array
  for (std::size_t s = 0; s < std::size(kScanSchemes); ++s) {
    Result<redis::FieldValues> hash = co_await redisClient_.HGetAll(ItemHashKey(kScanSchemes[s]));
    if (!hash) {
      HandleError(500, ctx, hash.error());
      co_return;
    }
    std::string& out = hosts[s];
    std::size_t estimate = 2;
    for (const auto& fv : hash.value()) estimate += fv.first.size() + 3;
    out.reserve(estimate);
    out.push_back('[');
    bool ok = forEachItem(decoder, hash.value(), filter, [&](const std::string& field, const Proxy&) {
      if (out.size() > 1) out.push_back(',');
      json::AppendString(out, field);
    });
    if (!ok) {
      HandleError(500, ctx, decoder.error());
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
