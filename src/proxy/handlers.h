// The proxy API: GetProxy (fetch), GetAllProxy (query), GetAllProxyIp (getips).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

#include "http/context.h"

namespace redis {
class Client;
}

namespace proxy {

class Api {
 public:
  explicit Api(redis::Client& redisClient);

  boost::asio::awaitable<void> GetProxy(http::Context& ctx);
  boost::asio::awaitable<void> GetAllProxy(http::Context& ctx);
  boost::asio::awaitable<void> GetAllProxyIp(http::Context& ctx);

  // The clock the listings read (Unix seconds); replaceable in tests.
  std::function<int64_t()> now;

 private:
  redis::Client& redisClient_;
};

// The "pk" filter: optional single sign and decimal digits, clamped to the int64 range; anything
// else is 0 (no filter).
int64_t ParsePkFilter(std::string_view text);

}  // namespace proxy
