// The pool pass: bounded scans of the lists and item hashes, each item's expiry decoded as the
// API decodes it.
#include "admin/pool_gauges.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <set>

#include "proxy/item_decoder.h"
#include "proxy/pool.h"

namespace admin {
namespace {

constexpr std::string_view kListPattern = "proxy:*:pk_*";
constexpr std::string_view kScanCount = "1000";
// Each command of a pass must answer within this.
constexpr std::chrono::seconds kCommandTimeout{5};
constexpr std::string_view kDefaultSchemes[] = {"http", "socks5"};

auto deadline() { return std::chrono::steady_clock::now() + kCommandTimeout; }

// A SCAN-family reply: the next cursor and the batch; false when it has another shape.
bool takeScanReply(redis::resp::Reply& reply, std::string& cursor, std::vector<redis::resp::Reply>& batch) {
  using redis::resp::ReplyType;
  if (reply.type != ReplyType::kArray || reply.elements.size() != 2 || reply.elements[0].type != ReplyType::kString ||
      reply.elements[1].type != ReplyType::kArray) {
    return false;
  }
  cursor = std::move(reply.elements[0].str);
  batch = std::move(reply.elements[1].elements);
  return true;
}

}  // namespace

std::optional<ListKey> ParseListKey(std::string_view key) {
  constexpr std::string_view kPrefix = "proxy:";
  constexpr std::string_view kPk = ":pk_";
  if (key.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::size_t at = key.rfind(kPk);
  if (at == std::string_view::npos || at < kPrefix.size()) return std::nullopt;
  return ListKey{std::string(key.substr(kPrefix.size(), at - kPrefix.size())),
                 std::string(key.substr(at + kPk.size()))};
}

// g++ 12 pairs Asio's aligned frame allocation with its sized delete wrongly for this large
// coroutine frame (a known false positive); the pair is Asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<metrics::PoolPass> PoolPassOnce(redis::Link& link, int64_t nowSeconds, std::size_t maxKeys) {
  using redis::resp::ReplyType;
  metrics::PoolPass pass;
  std::set<std::string> seenKeys;  // SCAN may return a key twice
  std::set<std::string> schemes(std::begin(kDefaultSchemes), std::end(kDefaultSchemes));
  std::vector<redis::resp::Reply> batch;
  // The lists of every server that holds keys (each master of a cluster).
  auto masters = co_await link.Masters(deadline());
  if (!masters) co_return pass;
  for (const std::string& master : masters.value()) {
    link.Pin(master);
    std::string cursor = "0";
    do {
      link.Prepare({"SCAN", cursor, "MATCH", kListPattern, "COUNT", kScanCount});
      if (co_await link.Send(deadline()) || !takeScanReply(link.Reply(), cursor, batch)) {
        link.Unpin();
        co_return pass;
      }
      for (redis::resp::Reply& key : batch) {
        if (key.type != ReplyType::kString || seenKeys.count(key.str) != 0) continue;
        if (seenKeys.size() >= maxKeys) {
          pass.truncated = true;
          break;
        }
        seenKeys.insert(key.str);
        auto parsed = ParseListKey(key.str);
        if (!parsed) continue;
        link.Prepare({"LLEN", key.str});
        if (co_await link.Send(deadline())) {
          link.Unpin();
          co_return pass;
        }
        // A key of another type under the pattern is no rotation list: skipped.
        if (link.Reply().type != ReplyType::kInteger) continue;
        schemes.insert(parsed->scheme);
        pass.lists.push_back({std::move(parsed->scheme), std::move(parsed->pk), link.Reply().integer});
      }
    } while (cursor != "0" && !pass.truncated);
    link.Unpin();
    if (pass.truncated) break;
  }

  proxy::ProxyDecoder decoder;
  const int64_t soon = nowSeconds + kExpiringSoon.count();
  for (const std::string& scheme : schemes) {
    const std::string hashKey = proxy::ItemHashKey(scheme);
    metrics::PoolScheme counts;
    counts.scheme = scheme;
    link.Prepare({"HLEN", hashKey});
    if (co_await link.Send(deadline())) co_return pass;
    if (link.Reply().type == ReplyType::kInteger) counts.items = link.Reply().integer;
    std::string hashCursor(1, '0');
    do {
      link.Prepare({"HSCAN", hashKey, hashCursor, "COUNT", kScanCount});
      if (co_await link.Send(deadline())) co_return pass;
      if (link.Reply().type == ReplyType::kError) break;  // not a hash
      if (!takeScanReply(link.Reply(), hashCursor, batch)) co_return pass;
      for (std::size_t i = 1; i < batch.size(); i += 2) {
        if (batch[i].type != ReplyType::kString || !decoder.Decode(batch[i].str)) continue;
        const int64_t expire = decoder.Decoded().expire;
        if (expire <= nowSeconds) {
          ++counts.expired;
        } else if (expire <= soon) {
          ++counts.expiringSoon;
        }
      }
    } while (hashCursor != "0");
    pass.schemes.push_back(std::move(counts));
  }
  pass.success = true;
  co_return pass;
}
#pragma GCC diagnostic pop

boost::asio::awaitable<void> PoolPasses(redis::Link& link, std::chrono::milliseconds interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const auto now = std::chrono::system_clock::now();
    const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    metrics::PoolPass pass = co_await PoolPassOnce(link, nowSeconds);
    metrics::RecordPoolPass(std::move(pass), std::chrono::system_clock::now());
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace admin
