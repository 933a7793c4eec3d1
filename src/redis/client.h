// The Redis client of the process: one pool shard per worker, so a command never crosses threads.
// Knows nothing of proxies or HTTP.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/workers.h"
#include "redis/resp.h"

namespace redis {

struct Options {
  std::string address;   // "host:port", used as given (an IPv6 host carries its own brackets)
  std::string password;  // "" for none
  int64_t db = 0;
  // One shard per worker: 10 connections per logical processor in all, of which one is shared by
  // the worker's non-blocking commands and the rest serve blocking commands.
  std::size_t poolSizePerShard = 10;
  std::chrono::milliseconds poolTimeout{4000};
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds readTimeout{3000};
  std::chrono::milliseconds writeTimeout{3000};
  std::chrono::milliseconds idleTimeout{5 * 60 * 1000};
  std::chrono::milliseconds idleCheckInterval{60 * 1000};
  std::chrono::seconds keepAlive{5 * 60};
  int maxRetries = 3;
};

using FieldValues = resp::FieldValues;

class Client {
 public:
  // Opens nothing: the first command opens the first connection.
  Client(Workers& workers, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Must be awaited on a worker thread of the Workers given at construction.
  // RPOPLPUSH source destination, on a shared connection; "redis: nil" for an empty source.
  boost::asio::awaitable<Result<std::string>> RPopLPush(std::string_view source, std::string_view destination);
  // BRPOPLPUSH source destination timeout, on a connection of its own, as Redis serves nothing
  // else of a blocked client; "redis: nil" when nothing arrived in time. A caller cancelled while
  // it waits for a connection stops waiting.
  boost::asio::awaitable<Result<std::string>> BRPopLPush(std::string_view source, std::string_view destination,
                                                         int timeoutSeconds);
  // HGETALL key, on a shared connection; a missing key is an empty result.
  boost::asio::awaitable<Result<FieldValues>> HGetAll(std::string_view key);
  // HGETALL of each key, sent together in one write; one result per key, in order.
  boost::asio::awaitable<std::vector<Result<FieldValues>>> HGetAll(const std::vector<std::string>& keys);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace redis
