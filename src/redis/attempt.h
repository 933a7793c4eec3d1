// One attempt of a command, as the shard that makes it and the loops that retry it see it: what its
// outcome says (worth a retry, the connection kept, Redis out of reach, the counter's name), the
// back-off before a retry, and each command's result out of its attempts.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "redis/connection.h"

namespace redis {

inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

bool IsRetryable(const Error& error);
// Whether a connection of its own may serve the next command after this outcome of its last one.
bool KeepsConnection(const Error& error);
// Whether an outcome says Redis is out of reach, as opposed to answering.
bool IsOutage(const Error& error);
// An attempt's outcome as the command counter names it; empty for none to count.
std::string_view OutcomeName(const Error& error);

// Whether the calling coroutine has been asked to stop (its client has gone). Read from the state
// directly: awaiting anything else after a cancellation would throw.
inline bool IsCancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// The back-off before a retry, counted as one; nothing before the first attempt (attempt 0).
boost::asio::awaitable<void> PauseBefore(boost::asio::io_context& io, std::minstd_rand& random, int attempt);

// One attempt's outcome: a failure, or the value.
template <class T>
struct Outcome {
  Error failure;
  std::optional<T> value;
};

// Each command's result: its value, or the failure it ended with.
template <class T>
std::vector<Result<T>> Collect(std::vector<std::optional<Result<T>>>& results, std::vector<Error>& failures) {
  std::vector<Result<T>> out;
  out.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    out.push_back(results[i] ? std::move(*results[i]) : Result<T>::Fail(std::move(failures[i].text)));
  }
  return out;
}

}  // namespace redis
