// The socket type of every accepted connection: bound to its worker's concrete executor type, so
// that no type-erased executor sits on the hot path.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace http {

using Socket = boost::asio::ip::tcp::socket::rebind_executor<boost::asio::io_context::executor_type>::other;

}  // namespace http
