// The admin listener's own Redis connection: connect and handshake on demand, one command at a time.
#include "admin/redis_link.h"

#include <algorithm>

namespace admin {
namespace {

constexpr std::chrono::seconds kKeepAlive{5 * 60};

std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

RedisLink::RedisLink(boost::asio::io_context& io, RedisTarget target)
    : io_(io), target_(std::move(target)), address_(redis::ParseAddress(target_.address)) {}

RedisLink::~RedisLink() = default;

void RedisLink::Prepare(std::initializer_list<std::string_view> args) {
  command_.clear();
  redis::resp::AppendCommand(command_, args);
}

boost::asio::awaitable<redis::Error> RedisLink::Send(std::chrono::steady_clock::time_point deadline) {
  if (!address_.error.empty()) co_return redis::Error{redis::Failure::kNetwork, address_.error};
  if (!connection_ || !connection_->IsOpen()) {
    auto fresh = std::make_unique<redis::Connection>(io_);
    redis::Error failure = co_await fresh->Connect(address_, remaining(deadline), kKeepAlive);
    if (!failure)
      failure = co_await fresh->Handshake(target_.password, target_.db, remaining(deadline), remaining(deadline));
    if (failure) {
      fresh->Close();
      co_return failure;
    }
    connection_ = std::move(fresh);
  }
  connection_->Out().assign(command_);
  redis::Error failure = co_await connection_->RoundTrip(remaining(deadline), remaining(deadline));
  if (!failure && connection_->HasBuffered())
    failure = redis::Error{redis::Failure::kMalformed, "redis: reply out of step"};
  if (failure) {
    connection_->Close();
    connection_.reset();
  }
  co_return failure;
}

}  // namespace admin
