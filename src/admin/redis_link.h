// A Redis connection of the admin listener's own, kept across uses and opened again when broken,
// so readiness checks and the pool pass never touch the request path's client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "redis/connection.h"

namespace admin {

struct RedisTarget {
  std::string address;   // "host:port" as the settings give it
  std::string password;  // "" for none
  int64_t db = 0;
};

class RedisLink {
 public:
  RedisLink(boost::asio::io_context& io, RedisTarget target);
  ~RedisLink();

  // Sets the next command (a plain call: g++ 12 cannot keep a braced list across a co_await).
  void Prepare(std::initializer_list<std::string_view> args);
  // Sends the prepared command and reads its reply into Reply(), connecting first when needed;
  // the whole operation ends by deadline. A failure closes the connection, so the next call opens
  // a new one. An error reply is a success here. Reply() is valid only after a success.
  boost::asio::awaitable<redis::Error> Send(std::chrono::steady_clock::time_point deadline);
  redis::resp::Reply& Reply() { return connection_->Reply(); }

 private:
  boost::asio::io_context& io_;
  RedisTarget target_;
  redis::Address address_;
  std::unique_ptr<redis::Connection> connection_;
  std::string command_;
};

}  // namespace admin
