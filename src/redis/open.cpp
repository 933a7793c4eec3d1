// Connect, handshake and master check, shared by the client's shards and the admin's link.
#include "redis/open.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "redis/attempt.h"
#include "redis/topology.h"

namespace redis {

namespace asio = boost::asio;
using std::chrono::milliseconds;

milliseconds Remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, milliseconds(1));
}

asio::awaitable<Error> OpenConnection(asio::io_context& io, const Address& address, std::string_view addressText,
                                      const Options& options, const OpenRule& rule, std::unique_ptr<Connection>& out) {
  const auto timeout = [&](milliseconds configured) { return rule.deadline ? Remaining(*rule.deadline) : configured; };
  auto fresh = std::make_unique<Connection>(io);
  Error failure = co_await fresh->Connect(address, timeout(options.connectTimeout), options.keepAlive);
  if (rule.onConnect) {
    if (!failure) {
      rule.onConnect(failure);
    } else if (!IsCancelled(co_await asio::this_coro::cancellation_state)) {
      rule.onConnect(failure);
    }
  }
  if (!failure) {
    failure = co_await fresh->Handshake(options.password, options.db, timeout(options.writeTimeout),
                                        timeout(options.readTimeout));
  }
  if (!failure && rule.checkMaster) {
    Options asked = options;
    asked.writeTimeout = timeout(options.writeTimeout);
    asked.readTimeout = timeout(options.readTimeout);
    failure = co_await CheckMaster(*fresh, addressText, asked);
  }
  if (failure) {
    fresh->Close();
    co_return failure;
  }
  out = std::move(fresh);
  co_return Error{};
}

}  // namespace redis
