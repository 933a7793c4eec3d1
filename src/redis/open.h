// Opening a connection to one server as every Redis client of the process does: connect, the
// handshake (password, db) and, for a master found through the sentinels, the check that it still
// is one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "redis/connection.h"
#include "redis/options.h"

namespace redis {

// What is left of the time until deadline, at least a millisecond, so that a wait ends at once.
std::chrono::milliseconds Remaining(std::chrono::steady_clock::time_point deadline);

struct OpenRule {
  bool checkMaster = false;  // ask ROLE, failing unless a master answers
  // When set, each step may take only what is left of the time until then, in place of its time-out
  // in the options.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Hears the connect's own outcome (empty on success) before the handshake begins; a connect cut
  // short because its caller has gone, which says nothing of the server, is not told.
  std::function<void(const Error& failure)> onConnect;
};

// Opens a connection to address (addressText as the settings or a redirect name it) into out; a
// failure leaves out as it was and closes the connection it made.
boost::asio::awaitable<Error> OpenConnection(boost::asio::io_context& io, const Address& address,
                                             std::string_view addressText, const Options& options, const OpenRule& rule,
                                             std::unique_ptr<Connection>& out);

}  // namespace redis
