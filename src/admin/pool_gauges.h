// The pool's gauges: a background pass over the rotation lists and item hashes in Redis, on the
// admin listener's thread and its own connection, never on the request path.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "redis/link.h"

namespace admin {

// A pass looks at no more list keys than this; past it the pass ends and reports itself truncated.
inline constexpr std::size_t kPoolPassMaxKeys = 10'000;
// Items whose expiry lies this close ahead count as expiring soon.
inline constexpr std::chrono::seconds kExpiringSoon{300};

// Scheme and pk of a rotation list key "proxy:<scheme>:pk_<pk>"; nullopt for any other key.
struct ListKey {
  std::string scheme;
  std::string pk;
};
std::optional<ListKey> ParseListKey(std::string_view key);

// One pass: SCAN for list keys and LLEN each, then for http, socks5 and every scheme seen, HLEN
// and an HSCAN of the item hash counting items by expiry against nowSeconds.
boost::asio::awaitable<metrics::PoolPass> PoolPassOnce(redis::Link& link, int64_t nowSeconds,
                                                       std::size_t maxKeys = kPoolPassMaxKeys);

// Passes forever, one at start and then every interval, each recorded in the metrics.
boost::asio::awaitable<void> PoolPasses(redis::Link& link, std::chrono::milliseconds interval);

}  // namespace admin
