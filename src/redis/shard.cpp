// One worker's connections to one server: the shared pipeline, the blocking pool, reaping, the
// connect probe and the gauges.
#include "redis/shard.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "metrics/metrics.h"
#include "redis/open.h"

namespace redis {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// While connects fail, one background attempt per this interval.
constexpr std::chrono::seconds kConnectProbeInterval{1};
// A shard opens only a few connections, all shared: two failed connects in a row are as telling
// as a whole pool's worth, and waiting for more would keep clients waiting through back-offs.
constexpr std::size_t kFailedConnectsToSuspend = 2;

constexpr std::string_view kPoolTimeoutText = "redis: connection pool timeout";

}  // namespace

Shard::Shard(asio::io_context& io, Options options, std::string address, std::shared_ptr<Health> health,
             std::shared_ptr<GaugeTotals> gauges, bool checkMaster)
    : io_(io),
      options_(std::move(options)),
      addressText_(std::move(address)),
      address_(ParseAddress(addressText_)),
      health_(std::move(health)),
      gauges_(std::move(gauges)),
      checkMaster_(checkMaster),
      // The shared connection counts against the pool's size; a pool of one still gets a
      // connection for blocking commands.
      blockingSize_(std::max<std::size_t>(options_.poolSizePerShard, 2) - 1),
      suspendAfter_(std::min(options_.poolSizePerShard, kFailedConnectsToSuspend)) {}

// Counts an attempt and tells the process-wide health what its outcome says of Redis.
void Shard::noteOutcome(std::string_view command, const Error& failure) {
  if (const std::string_view outcome = OutcomeName(failure); !outcome.empty()) metrics::RedisCommand(command, outcome);
  if (failure.kind == Failure::kPoolTimeout) metrics::RedisPoolTimeout();
  if (IsOutage(failure)) {
    health_->Failed(failure);
  } else if (failure.kind != Failure::kPoolTimeout && failure.kind != Failure::kAbandoned) {
    health_->Answered();
  }
  publishGauges();
}

// This shard's share of the worker's connection gauges, as of now.
void Shard::publishGauges() {
  GaugeTotals now;
  now.open = static_cast<std::int64_t>(idle_.size() + leased_);
  now.inUse = static_cast<std::int64_t>(leased_);
  if (shared_.pipeline && !shared_.pipeline->Closed()) {
    ++now.open;
    if (shared_.pipeline->Outstanding() > 0) ++now.inUse;
  }
  now.failing = !closed_ && connectFailures_ >= suspendAfter_ ? 1 : 0;
  gauges_->open += now.open - published_.open;
  gauges_->inUse += now.inUse - published_.inUse;
  gauges_->failing += now.failing - published_.failing;
  published_ = now;
  metrics::SetRedisConnectionsOpen(gauges_->open);
  metrics::SetRedisConnectionsInUse(gauges_->inUse);
  metrics::SetRedisConnectFailing(gauges_->failing > 0);
}

asio::awaitable<Error> Shard::sharedPipeline(std::shared_ptr<Pipeline>& out) {
  if (closed_) co_return Error{Failure::kNetwork, "redis: client closed"};
  if (!shared_.pipeline || !shared_.pipeline->Usable()) {
    // Open the connection, or wait for the command already opening it.
    if (!shared_.connecting) {
      Error failure = co_await connect(shared_);
      if (failure) co_return failure;
    } else {
      metrics::RedisWait();
      Waiter waiter(io_, options_.poolTimeout, shared_.waiters);
      co_await waiter.timer.async_wait(kUseTuple);
      if (!waiter.granted) co_return Error{Failure::kPoolTimeout, std::string(kPoolTimeoutText)};
      if (waiter.failure) co_return waiter.failure;
    }
    if (!shared_.pipeline || !shared_.pipeline->Usable()) {
      co_return Error{Failure::kNetwork, "redis: connection closed"};
    }
  }
  out = shared_.pipeline;
  co_return Error{};
}

// Opens the slot's connection; the commands arriving meanwhile wait for it and hear the outcome,
// even when the opening command is destroyed half-way (its io_context going).
asio::awaitable<Error> Shard::connect(PipelineSlot& slot) {
  auto self = shared_from_this();
  struct Opening {
    PipelineSlot& slot;
    Error failure{Failure::kNetwork, "redis: connect abandoned"};
    ~Opening() {
      slot.connecting = false;
      while (!slot.waiters.empty()) {
        Waiter* next = slot.waiters.front();
        slot.waiters.pop_front();
        next->granted = true;
        next->failure = failure;
        next->timer.cancel();
      }
    }
  } opening{slot};
  slot.connecting = true;
  slot.pipeline.reset();
  std::unique_ptr<Connection> connection;
  opening.failure = co_await open(connection);
  if (!opening.failure && closed_) {
    connection->Close();
    opening.failure = Error{Failure::kNetwork, "redis: client closed"};
  }
  if (opening.failure) co_return opening.failure;
  slot.pipeline = std::make_shared<Pipeline>(io_, std::move(connection), options_.writeTimeout, options_.readTimeout);
  slot.pipeline->Start();
  co_return Error{};
}

asio::awaitable<Error> Shard::waitTurn() {
  if (turns_ < blockingSize_ && waiters_.empty()) {
    ++turns_;
    co_return Error{};
  }
  metrics::RedisWait();
  Waiter waiter(io_, options_.poolTimeout, waiters_);
  co_await waiter.timer.async_wait(kUseTuple);
  if (waiter.granted) co_return Error{};
  if (IsCancelled(co_await asio::this_coro::cancellation_state))
    co_return Error{Failure::kAbandoned, std::string(kAbandonedText)};
  co_return Error{Failure::kPoolTimeout, std::string(kPoolTimeoutText)};
}

void Shard::releaseTurn() {
  if (waiters_.empty()) {
    --turns_;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

// Connects and shakes hands, or fails at once while connects keep failing.
asio::awaitable<Error> Shard::open(std::unique_ptr<Connection>& connection) {
  // While connects keep failing, requests do not connect: the background probe does.
  if (connectFailures_ >= suspendAfter_) co_return Error{Failure::kSuspended, lastConnectError_};
  OpenRule rule;
  rule.checkMaster = checkMaster_;
  rule.onConnect = [this](const Error& failure) {
    if (failure) {
      noteConnectFailure(failure.text);
    } else {
      connectFailures_ = 0;
    }
  };
  // A refused handshake closes the connection with it.
  if (Error failure = co_await OpenConnection(io_, address_, addressText_, options_, rule, connection)) {
    co_return failure;
  }
  startReaping();
  co_return Error{};
}

asio::awaitable<Error> Shard::lease(std::unique_ptr<Connection>& connection) {
  const auto now = Clock::now();
  while (!idle_.empty()) {
    connection = std::move(idle_.back());
    idle_.pop_back();
    if (connection->IsOpen() && now - connection->LastUsed() < options_.idleTimeout) {
      ++leased_;
      co_return Error{};
    }
    connection.reset();
  }
  Error failure = co_await open(connection);
  if (!failure) ++leased_;
  co_return failure;
}

void Shard::release(std::unique_ptr<Connection> connection, bool keep) {
  if (!connection) return;
  --leased_;
  if (!keep || closed_ || connection->HasBuffered() || !connection->IsOpen()) {
    connection->Close();
    return;
  }
  connection->MarkUsed(Clock::now());
  idle_.push_back(std::move(connection));
}

void Shard::noteConnectFailure(const std::string& text) {
  metrics::RedisConnectFailure();
  lastConnectError_ = text;
  ++connectFailures_;
  if (connectFailures_ >= suspendAfter_ && !probing_ && !closed_) {
    probing_ = true;
    asio::co_spawn(io_, probeConnect(), asio::detached);
  }
}

void Shard::startReaping() {
  if (reaping_ || closed_) return;
  reaping_ = true;
  asio::co_spawn(io_, reapIdle(), asio::detached);
}

// Closes connections unused for the idle time-out: the blocking pool's idle ones, and shared ones
// with nothing outstanding.
asio::awaitable<void> Shard::reapIdle() {
  auto self = shared_from_this();
  while (!closed_) {
    reapTimer_.expires_after(options_.idleCheckInterval);
    co_await reapTimer_.async_wait(kUseTuple);
    if (closed_) break;
    const auto oldest = Clock::now() - options_.idleTimeout;
    auto stale = std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c->LastUsed() > oldest; });
    idle_.erase(idle_.begin(), stale);
    if (shared_.pipeline && shared_.pipeline->Outstanding() == 0 && shared_.pipeline->LastUsed() <= oldest) {
      shared_.pipeline->Close(Error{Failure::kNetwork, "redis: idle connection closed"});
      shared_.pipeline.reset();
    }
  }
}

asio::awaitable<void> Shard::probeConnect() {
  auto self = shared_from_this();
  while (!closed_) {
    auto probe = std::make_unique<Connection>(io_);
    Error failure = co_await probe->Connect(address_, options_.connectTimeout, options_.keepAlive);
    if (!failure) {
      probe->Close();
      connectFailures_ = 0;
      publishGauges();
      break;
    }
    metrics::RedisConnectFailure();
    lastConnectError_ = failure.text;
    probeTimer_.expires_after(kConnectProbeInterval);
    co_await probeTimer_.async_wait(kUseTuple);
  }
  probing_ = false;
}
}  // namespace redis
