// A Redis connection of its own: opened on demand as the client's shards open theirs, one command
// at a time, redirects followed by the client's rule.
#include "redis/link.h"

#include "redis/open.h"
#include "redis/topology.h"

namespace redis {

Link::Link(boost::asio::io_context& io, Options target) : io_(io), target_(std::move(target)) {
  if (target_.topology == Topology::kServer) current_ = target_.address;
  if (target_.topology == Topology::kCluster && !target_.clusterSeeds.empty()) {
    current_ = target_.clusterSeeds.front();
  }
}

Link::~Link() = default;

void Link::Prepare(std::initializer_list<std::string_view> args) {
  command_.clear();
  resp::AppendCommand(command_, args);
}

void Link::Pin(const std::string& address) { pinned_ = address; }

void Link::drop() {
  if (connection_) connection_->Close();
  connection_.reset();
  connectedTo_.clear();
}

// Connects to to (a node that answered ASK), or else to where the next command goes, unless already
// connected there.
boost::asio::awaitable<Error> Link::connect(std::string to, std::chrono::steady_clock::time_point deadline) {
  if (target_.topology == Topology::kSentinel && current_.empty()) {
    Options options = target_;
    options.connectTimeout = options.readTimeout = options.writeTimeout = Remaining(deadline);
    auto master = co_await AskSentinels(io_, options, firstSentinel_);
    if (!master) co_return Error{Failure::kNetwork, master.error()};
    current_ = master.value();
  }
  const std::string address = !to.empty() ? std::move(to) : pinned_.empty() ? current_ : pinned_;
  if (connection_ && connection_->IsOpen() && connectedTo_ == address) co_return Error{};
  drop();
  OpenRule rule;
  rule.checkMaster = target_.topology == Topology::kSentinel;
  rule.deadline = deadline;
  if (Error failure = co_await OpenConnection(io_, ParseAddress(address), address, target_, rule, connection_)) {
    // Ask the sentinels again next time: the master may have moved.
    if (target_.topology == Topology::kSentinel) current_.clear();
    co_return failure;
  }
  connectedTo_ = address;
  co_return Error{};
}

boost::asio::awaitable<Error> Link::roundTrip(std::string_view command,
                                              std::chrono::steady_clock::time_point deadline) {
  connection_->Out().assign(command);
  Error failure = co_await connection_->RoundTrip(Remaining(deadline), Remaining(deadline));
  if (!failure && connection_->HasBuffered()) {
    failure = Error{Failure::kMalformed, "redis: reply out of step"};
  }
  co_return failure;
}

boost::asio::awaitable<Error> Link::Send(std::chrono::steady_clock::time_point deadline) {
  std::string askAt;
  int redirects = 0;
  for (;;) {
    Error failure = co_await connect(askAt, deadline);
    if (!failure && !askAt.empty()) {
      std::string asking;
      resp::AppendCommand(asking, {"asking"});
      failure = co_await roundTrip(asking, deadline);
    }
    if (!failure) failure = co_await roundTrip(command_, deadline);
    if (failure) {
      drop();
      if (target_.topology == Topology::kSentinel) current_.clear();
      co_return failure;
    }
    auto& reply = connection_->Reply();
    if (reply.type != resp::ReplyType::kError || target_.topology != Topology::kCluster) co_return Error{};
    const auto redirect = RedirectToFollow(Error{Failure::kServer, reply.str}, redirects);
    if (!redirect) co_return Error{};
    askAt.clear();
    if (redirect->moved) {
      current_ = redirect->address;
    } else {
      askAt = redirect->address;
    }
  }
}

boost::asio::awaitable<Result<std::vector<std::string>>> Link::Masters(std::chrono::steady_clock::time_point deadline) {
  if (target_.topology != Topology::kCluster) co_return std::vector<std::string>{std::string()};
  Options options = target_;
  options.connectTimeout = options.readTimeout = options.writeTimeout = Remaining(deadline);
  std::vector<std::string> asked{current_};
  for (const std::string& seed : target_.clusterSeeds) {
    if (seed != current_) asked.push_back(seed);
  }
  auto map = co_await ReadSlotMap(io_, asked, options);
  if (!map) co_return Result<std::vector<std::string>>::Fail(map.error());
  co_return std::move(map.value().nodes);
}

}  // namespace redis
