// What an attempt's outcome says, and the back-off between attempts.
#include "redis/attempt.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

#include "metrics/metrics.h"

namespace redis {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kMinBackoff{8};
constexpr milliseconds kMaxBackoff{512};

// The pause before the retry-th retry: exponential from kMinBackoff with full jitter, at most kMaxBackoff.
milliseconds backoff(std::minstd_rand& random, int retry) {
  const auto span = kMinBackoff.count() << std::min(retry, 20);
  const auto jitter = std::uniform_int_distribution<std::int64_t>(0, span - 1)(random);
  return std::min(kMinBackoff + milliseconds(jitter), kMaxBackoff);
}

}  // namespace

bool IsRetryable(const Error& error) {
  switch (error.kind) {
    case Failure::kNetwork:
    case Failure::kTimeout:
      return true;
    case Failure::kServer: {
      const std::string_view text = error.text;
      return text == "ERR max number of clients reached" || text.starts_with("LOADING ") ||
             text.starts_with("READONLY ") || text.starts_with("CLUSTERDOWN ") || text.starts_with("TRYAGAIN ");
    }
    default:
      return false;
  }
}

bool KeepsConnection(const Error& error) {
  return error.kind == Failure::kNone || error.kind == Failure::kNil || error.kind == Failure::kMalformed ||
         (error.kind == Failure::kServer && !std::string_view(error.text).starts_with("READONLY "));
}

bool IsOutage(const Error& error) {
  return error.kind == Failure::kNetwork || error.kind == Failure::kTimeout || error.kind == Failure::kSuspended;
}

std::string_view OutcomeName(const Error& error) {
  switch (error.kind) {
    case Failure::kNone:
      return "ok";
    case Failure::kNil:
      return "nil";
    case Failure::kServer:
    case Failure::kMalformed:
      return "error";
    case Failure::kTimeout:
      return "timeout";
    case Failure::kNetwork:
    case Failure::kSuspended:
      return "network";
    case Failure::kPoolTimeout:
    case Failure::kAbandoned:
      break;
  }
  return {};
}

asio::awaitable<void> PauseBefore(asio::io_context& io, std::minstd_rand& random, int attempt) {
  if (attempt == 0) co_return;
  metrics::RedisRetry();
  asio::steady_timer pause(io, backoff(random, attempt));
  co_await pause.async_wait(kUseTuple);
}

}  // namespace redis
