// Context::PeerGone: the wait that ends when the request's client has gone. Kept apart from the
// rest of the context so that the parsers' fuzz targets, which build the context, need no timers.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/context.h"

namespace http {

boost::asio::awaitable<void> Context::PeerGone() {
  if (peerWatch_) {
    co_await peerWatch_->Gone();
    co_return;
  }
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace http
