// A single Redis connection, one command at a time, kept across uses and opened again when broken:
// for the admin listener's readiness checks and pool pass, which so never touch the request path's
// client. Reaches Redis as the client does (one server, the master the sentinels name, or the
// nodes of a Redis Cluster), opening and following redirects by the client's rules.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "redis/connection.h"
#include "redis/options.h"
#include "redis/resp.h"

namespace redis {

class Link {
 public:
  // Only where Redis is counts in target: the topology, addresses, password and db.
  Link(boost::asio::io_context& io, Options target);
  ~Link();

  // Sets the next command (a plain call: g++ 12 cannot keep a braced list across a co_await).
  void Prepare(std::initializer_list<std::string_view> args);
  // Sends the prepared command and reads its reply into Reply(), connecting first when needed;
  // the whole operation ends by deadline. A failure closes the connection, so the next call opens
  // a new one. An error reply is a success here. Reply() is valid only after a success. In a
  // cluster, a command goes to the node pinned, or else to the last node used, and follows MOVED
  // and ASK replies to the node that serves its key, at most kMaxRedirects of them.
  boost::asio::awaitable<Error> Send(std::chrono::steady_clock::time_point deadline);
  resp::Reply& Reply() { return connection_->Reply(); }

  // The servers that hold keys: every master of a cluster, read from its slot map; else one
  // empty address, which stands for the server or master that Send reaches anyway.
  boost::asio::awaitable<Result<std::vector<std::string>>> Masters(std::chrono::steady_clock::time_point deadline);
  // Sends to this master (one of Masters()) until Unpin; nothing changes for an empty address.
  void Pin(const std::string& address);
  void Unpin() { pinned_.clear(); }

 private:
  boost::asio::awaitable<Error> connect(std::string to, std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<Error> roundTrip(std::string_view command, std::chrono::steady_clock::time_point deadline);
  void drop();

  boost::asio::io_context& io_;
  Options target_;
  std::unique_ptr<Connection> connection_;
  std::string connectedTo_;  // the address connection_ is connected to
  std::string current_;      // where the next command goes: a cluster node, or the sentinels' master
  std::string pinned_;
  std::size_t firstSentinel_ = 0;
  std::string command_;
};

}  // namespace redis
