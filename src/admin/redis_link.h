// A Redis connection of the admin listener's own, kept across uses and opened again when broken,
// so readiness checks and the pool pass never touch the request path's client. Reaches Redis as the
// service does: one server, the master the sentinels name, or the nodes of a Redis Cluster.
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

namespace admin {

// Where Redis is, as the service's client is told (only the topology, addresses, password and db
// count here).
using RedisTarget = redis::Options;

class RedisLink {
 public:
  RedisLink(boost::asio::io_context& io, RedisTarget target);
  ~RedisLink();

  // Sets the next command (a plain call: g++ 12 cannot keep a braced list across a co_await).
  void Prepare(std::initializer_list<std::string_view> args);
  // Sends the prepared command and reads its reply into Reply(), connecting first when needed;
  // the whole operation ends by deadline. A failure closes the connection, so the next call opens
  // a new one. An error reply is a success here. Reply() is valid only after a success. In a
  // cluster, a command goes to the node pinned, or else to the last node used, and follows MOVED
  // and ASK replies to the node that serves its key.
  boost::asio::awaitable<redis::Error> Send(std::chrono::steady_clock::time_point deadline);
  redis::resp::Reply& Reply() { return connection_->Reply(); }

  // The servers that hold keys: every master of a cluster, read from its slot map; else one
  // empty address, which stands for the server or master that Send reaches anyway.
  boost::asio::awaitable<Result<std::vector<std::string>>> Masters(std::chrono::steady_clock::time_point deadline);
  // Sends to this master (one of Masters()) until Unpin; nothing changes for an empty address.
  void Pin(const std::string& address);
  void Unpin() { pinned_.clear(); }

 private:
  boost::asio::awaitable<redis::Error> connect(std::string to, std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<redis::Error> roundTrip(std::string_view command,
                                                 std::chrono::steady_clock::time_point deadline);
  void drop();

  boost::asio::io_context& io_;
  RedisTarget target_;
  std::unique_ptr<redis::Connection> connection_;
  std::string connectedTo_;  // the address connection_ is connected to
  std::string current_;      // where the next command goes: a cluster node, or the sentinels' master
  std::string pinned_;
  std::size_t firstSentinel_ = 0;
  std::string command_;
};

}  // namespace admin
