// The Redis client of the process: per worker, its own connections to each server, so a command never
// crosses threads. Speaks to one server, to the master the sentinels name, or to a Redis Cluster.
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
#include "redis/options.h"
#include "redis/resp.h"

namespace redis {

using FieldValues = resp::FieldValues;

class Client {
 public:
  // Opens nothing: the first command opens the first connection.
  Client(Workers& workers, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes at once the merged service-log lines that wait for their window to end (the client
  // writes a few lines a kind per window, the rest merged into one when the window ends); at
  // shutdown, so that the log's last word on Redis is its last state. From any thread.
  void FlushServiceLog();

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
