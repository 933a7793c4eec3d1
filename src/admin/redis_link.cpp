// The admin listener's own Redis connection: connect and handshake on demand, one command at a time.
#include "admin/redis_link.h"

#include <algorithm>

#include "redis/topology.h"

namespace admin {
namespace {

// Runs one Redis command at a time over a connection opened when first needed and reused while its
// address still fits. Prepare stores the encoded command; Send connects, writes it, reads the
// reply and follows cluster redirects. The node in use is remembered across calls, and a pinned
// address takes precedence over it. A failed send closes the connection, so the next one starts
// with a fresh handshake.
constexpr std::chrono::seconds kKeepAlive{5 * 60};
// A command follows at most this many MOVED or ASK replies.
constexpr int kMaxRedirects = 5;

std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
  // The cast truncates, so 0.4 ms left becomes 0 and a passed deadline turns negative; the floor
  // of 1 ms keeps timeouts positive.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

RedisLink::RedisLink(boost::asio::io_context& io, RedisTarget target) : io_(io), target_(std::move(target)) {
  // With sentinels current_ stays empty, which is what makes connect ask them for the master.
  if (target_.topology == redis::Topology::kServer) current_ = target_.address;
  if (target_.topology == redis::Topology::kCluster && !target_.clusterSeeds.empty()) {
    current_ = target_.clusterSeeds.front();
  }
}

RedisLink::~RedisLink() = default;

void RedisLink::Prepare(std::initializer_list<std::string_view> args) {
  command_.clear();
  redis::resp::AppendCommand(command_, args);
}

void RedisLink::Pin(const std::string& address) { pinned_ = address; }

void RedisLink::drop() {
  if (connection_) connection_->Close();
  connection_.reset();
  connectedTo_.clear();
}

// Connects to to (a node that answered ASK), or else to where the next command goes, unless already
// connected there.
boost::asio::awaitable<redis::Error> RedisLink::connect(std::string to,
                                                        std::chrono::steady_clock::time_point deadline) {
  redis::Options options = target_;
  options.connectTimeout = options.readTimeout = options.writeTimeout = remaining(deadline);
  if (target_.topology == redis::Topology::kSentinel && current_.empty()) {
    auto master = co_await redis::AskSentinels(io_, options, firstSentinel_);
    if (!master) co_return redis::Error{redis::Failure::kNetwork, master.error()};
    current_ = master.value();
  }
  // An ASK target wins over the pin, and the pin over current_. With A pinned, an ASK naming B
  // sends that one retry to B and the next command to A again.
  const std::string address = !to.empty() ? std::move(to) : pinned_.empty() ? current_ : pinned_;
  if (connection_ && connection_->IsOpen() && connectedTo_ == address) co_return redis::Error{};
  drop();
  auto fresh = std::make_unique<redis::Connection>(io_);
  redis::Error failure = co_await fresh->Connect(redis::ParseAddress(address), remaining(deadline), kKeepAlive);
  if (!failure) {
    failure = co_await fresh->Handshake(target_.password, target_.db, remaining(deadline), remaining(deadline));
  }
  if (!failure && target_.topology == redis::Topology::kSentinel) {
    failure = co_await redis::CheckMaster(*fresh, address, options);
  }
  if (failure) {
    fresh->Close();
    // Ask the sentinels again next time: the master may have moved.
    if (target_.topology == redis::Topology::kSentinel) current_.clear();
    co_return failure;
  }
  // Stored only after the handshake and, with sentinels, the master check succeed, so a
  // half-prepared connection is never reused.
  connection_ = std::move(fresh);
  connectedTo_ = address;
  co_return redis::Error{};
}

boost::asio::awaitable<redis::Error> RedisLink::roundTrip(std::string_view command,
                                                          std::chrono::steady_clock::time_point deadline) {
  connection_->Out().assign(command);
  redis::Error failure = co_await connection_->RoundTrip(remaining(deadline), remaining(deadline));
  // Bytes left after one reply would be read as the answer to the next command, so this counts as
  // a failure and makes Send drop the connection.
  if (!failure && connection_->HasBuffered()) {
    failure = redis::Error{redis::Failure::kMalformed, "redis: reply out of step"};
  }
  co_return failure;
}

boost::asio::awaitable<redis::Error> RedisLink::Send(std::chrono::steady_clock::time_point deadline) {
  std::string askAt;
  // Round 0 is the first try and rounds 1 to 5 follow redirects; a sixth redirect reply is handed
  // to the caller as it stands.
  for (int redirects = 0;; ++redirects) {
    redis::Error failure = co_await connect(askAt, deadline);
    // Redis Cluster accepts a command for a slot being imported only straight after ASKING on the
    // same connection, so the order matters.
    if (!failure && !askAt.empty()) {
      std::string asking;
      redis::resp::AppendCommand(asking, {"asking"});
      failure = co_await roundTrip(asking, deadline);
    }
    if (!failure) failure = co_await roundTrip(command_, deadline);
    if (failure) {
      drop();
      if (target_.topology == redis::Topology::kSentinel) current_.clear();
      co_return failure;
    }
    auto& reply = connection_->Reply();
    // An error reply still counts as a completed exchange, so callers must check the reply's type.
    if (reply.type != redis::resp::ReplyType::kError || target_.topology != redis::Topology::kCluster ||
        redirects == kMaxRedirects) {
      co_return redis::Error{};
    }
    const auto redirect = redis::ParseRedirect(redis::Error{redis::Failure::kServer, reply.str});
    if (!redirect) co_return redis::Error{};
    // A MOVED address is kept for later commands, an ASK address only for the next round.
    askAt.clear();
    if (redirect->moved) {
      current_ = redirect->address;
    } else {
      askAt = redirect->address;
    }
  }
}

boost::asio::awaitable<Result<std::vector<std::string>>> RedisLink::Masters(
    std::chrono::steady_clock::time_point deadline) {
  // One empty address means no pin, so a caller looping over the masters runs once against the
  // default node.
  if (target_.topology != redis::Topology::kCluster) co_return std::vector<std::string>{std::string()};
  redis::Options options = target_;
  options.connectTimeout = options.readTimeout = options.writeTimeout = remaining(deadline);
  std::vector<std::string> asked{current_};
  for (const std::string& seed : target_.clusterSeeds) {
    if (seed != current_) asked.push_back(seed);
  }
  auto map = co_await redis::ReadSlotMap(io_, asked, options);
  if (!map) co_return Result<std::vector<std::string>>::Fail(map.error());
  co_return std::move(map.value().nodes);
}

}  // namespace admin
