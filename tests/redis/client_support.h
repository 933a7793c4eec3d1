// Test helpers for the Redis client's tests: running a coroutine on a worker and waiting,
// bounded, for what it returns; the text of a result; options for one server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/workers.h"
#include "redis/options.h"

namespace clienttest {

// Starts make() as a coroutine on one worker; the future holds what it returns (wrapped, as a
// future needs a default-constructible value).
template <class Make>
auto Spawn(Workers& workers, std::size_t worker, Make make) {
  using Value = typename decltype(make())::value_type;
  return boost::asio::co_spawn(
      workers.at(worker),
      [make = std::move(make)]() mutable -> boost::asio::awaitable<std::optional<Value>> { co_return co_await make(); },
      boost::asio::use_future);
}

template <class Value>
Value Get(std::future<std::optional<Value>>& future, std::chrono::seconds limit = std::chrono::seconds(60)) {
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("command did not finish");
  return std::move(*future.get());
}

// Runs make() as a coroutine on one worker and waits, bounded, for what it returns.
template <class Make>
auto On(Workers& workers, std::size_t worker, Make make) {
  auto future = Spawn(workers, worker, std::move(make));
  return Get(future);
}

inline std::string Text(const Result<std::string>& r) { return r.ok() ? r.value() : "!" + r.error(); }

inline redis::Options OptionsFor(const std::string& address) {
  redis::Options options;
  options.address = address;
  return options;
}

}  // namespace clienttest
