// The Redis client: per worker, pipelined connections shared by the worker's commands and a small
// pool of connections of their own for blocking commands; retries with back-off; the
// failing-connect state; one service-log line when Redis is lost and one when it is back.
#include "redis/client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <deque>
#include <optional>
#include <random>

#include "base/service_log.h"
#include "metrics/metrics.h"
#include "redis/connection.h"
#include "redis/pipeline.h"
#include "redis/resp.h"

namespace redis {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A blocking command's reply may take its own timeout plus this long.
constexpr std::chrono::seconds kBlockingReplyMargin{10};
constexpr milliseconds kMinBackoff{8};
constexpr milliseconds kMaxBackoff{512};
// While connects fail, one background attempt per this interval.
constexpr std::chrono::seconds kConnectProbeInterval{1};
// A shard opens only a few connections, all shared: two failed connects in a row are as telling
// as a whole pool's worth, and waiting for more would keep clients waiting through back-offs.
constexpr std::size_t kFailedConnectsToSuspend = 2;

constexpr std::string_view kPoolTimeoutText = "redis: connection pool timeout";
constexpr std::string_view kWrongThreadText = "redis: command issued outside the client's workers";
constexpr std::string_view kAbandonedText = "redis: command abandoned, its caller has gone";

bool isRetryable(const Error& error) {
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

// Whether a connection of its own may serve the next command after this outcome of its last one.
bool keepsConnection(const Error& error) {
  return error.kind == Failure::kNone || error.kind == Failure::kNil || error.kind == Failure::kMalformed ||
         (error.kind == Failure::kServer && !std::string_view(error.text).starts_with("READONLY "));
}

// Whether an outcome says Redis is out of reach, as opposed to answering.
bool isOutage(const Error& error) {
  return error.kind == Failure::kNetwork || error.kind == Failure::kTimeout || error.kind == Failure::kSuspended;
}

// An attempt's outcome as the command counter names it; empty for none to count.
std::string_view outcomeName(const Error& error) {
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

std::string secondsText(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

// Whether the calling coroutine has been asked to stop (its client has gone). Read from the state
// directly: awaiting anything else after a cancellation would throw.
bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// A command's call that keeps the value convert makes of its reply.
template <class T, class Convert>
class ValueCall final : public Call {
 public:
  ValueCall(asio::io_context& io, Convert& convert) : Call(io), convert_(convert) {}
  // Set once the reply is taken.
  std::optional<T>& Value() { return value_; }

 protected:
  Error Take(resp::Reply& reply) override {
    Result<T> result = convert_(reply);
    if (!result.ok()) return Error{Failure::kMalformed, result.error()};
    value_.emplace(std::move(result.value()));
    return Error{};
  }

 private:
  Convert& convert_;
  std::optional<T> value_;
};

}  // namespace

// Whether Redis is reachable, for the whole process: the lost and back lines are written once per
// outage, however many workers and commands see it.
class Health {
 public:
  // A worker still in the failing-connect state repeats an outage already reported (its probe
  // has not yet seen Redis back), so only fresh failures count.
  void Failed(const Error& error) {
    if (!isOutage(error) || error.kind == Failure::kSuspended || !reachable_.load(std::memory_order_relaxed)) return;
    if (!reachable_.exchange(false)) return;
    lostAt_.store(Clock::now().time_since_epoch().count());
    service_log::Error("redis: connection lost: " + error.text);
  }
  void Answered() {
    if (reachable_.load(std::memory_order_relaxed) || reachable_.exchange(true)) return;
    const Clock::duration gone = Clock::now().time_since_epoch() - Clock::duration(lostAt_.load());
    service_log::Info("redis: connection back after " + secondsText(gone));
  }

 private:
  std::atomic<bool> reachable_{true};
  std::atomic<Clock::rep> lostAt_{0};
};

// The connections of one worker. Only that worker's thread touches it, so nothing is locked.
class Shard : public std::enable_shared_from_this<Shard> {
 public:
  Shard(asio::io_context& io, Options options, Address address, std::shared_ptr<Health> health)
      : io_(io),
        options_(std::move(options)),
        address_(std::move(address)),
        health_(std::move(health)),
        random_(std::random_device{}()),
        // The shared connection counts against the pool's size; a pool of one still gets a
        // connection for blocking commands.
        blockingSize_(std::max<std::size_t>(options_.poolSizePerShard, 2) - 1),
        suspendAfter_(std::min(options_.poolSizePerShard, kFailedConnectsToSuspend)) {}

  asio::io_context& io() { return io_; }

  // Runs one command on a shared pipelined connection: encode appends it to the connection's
  // queue (it may run once per attempt), convert turns a reply that is neither an error nor nil
  // into the result, on the connection's reader.
  template <class T, class Encode, class Convert>
  asio::awaitable<Result<T>> Run(std::string_view command, Encode encode, Convert convert);
  // Runs count commands together on one shared connection: encode(i, out) appends the i-th. Each
  // has its own outcome; a retry sends again only those that failed in a way worth retrying.
  template <class T, class Encode, class Convert>
  asio::awaitable<std::vector<Result<T>>> RunEach(std::string_view command, std::size_t count, Encode encode,
                                                  Convert convert);
  // Runs a blocking command on a connection of its own, taken from the blocking pool.
  template <class T, class Encode, class Convert>
  asio::awaitable<Result<T>> RunBlocking(std::string_view command, Encode encode, milliseconds replyTimeout,
                                         Convert convert);

  // Closes every connection and ends the background tasks; commands in flight fail or finish.
  void Shutdown() {
    closed_ = true;
    if (shared_.pipeline) shared_.pipeline->Close(Error{Failure::kNetwork, "redis: client closed"});
    idle_.clear();
    reapTimer_.cancel();
    probeTimer_.cancel();
  }

 private:
  // A command waiting for a connection; whoever frees one hands it straight to the first waiter.
  struct Waiter {
    Waiter(asio::io_context& io, milliseconds timeout, std::deque<Waiter*>& queue) : timer(io, timeout), queue(queue) {
      queue.push_back(this);
    }
    // Also reached when a suspended command is destroyed with its io_context.
    ~Waiter() {
      if (!granted) std::erase(queue, this);
    }
    asio::steady_timer timer;
    bool granted = false;
    Error failure;  // a pipeline's waiters: why its connect failed
    std::deque<Waiter*>& queue;
  };

  // A shared connection and the commands waiting while it connects.
  struct PipelineSlot {
    std::shared_ptr<Pipeline> pipeline;
    bool connecting = false;
    std::deque<Waiter*> waiters;
  };

  // A turn in the blocking pool, given back when it goes out of scope.
  class Turn {
   public:
    explicit Turn(Shard& shard) : shard_(shard) {}
    ~Turn() {
      if (held_) shard_.releaseTurn();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    void Hold() { held_ = true; }

   private:
    Shard& shard_;
    bool held_ = false;
  };

  // A connection of the blocking pool, back to the idle list (or closed) when it goes out of scope.
  class Lease {
   public:
    explicit Lease(Shard& shard) : shard_(shard) {}
    ~Lease() { shard_.release(std::move(connection_), keep_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Where the connection is put, and the connection once it is there.
    std::unique_ptr<Connection>& Holder() { return connection_; }
    Connection& operator*() { return *connection_; }
    // Whether the connection goes back to the idle list (else it is closed).
    void Keep(bool keep) { keep_ = keep; }

   private:
    Shard& shard_;
    std::unique_ptr<Connection> connection_;
    bool keep_ = false;
  };

  asio::awaitable<void> pauseBefore(int attempt);
  void noteOutcome(std::string_view command, const Error& failure);
  void publishGauges();
  asio::awaitable<Error> sharedPipeline(std::shared_ptr<Pipeline>& out);
  asio::awaitable<Error> connect(PipelineSlot& slot);
  asio::awaitable<Error> waitTurn();
  void releaseTurn();
  asio::awaitable<Error> open(std::unique_ptr<Connection>& connection);
  asio::awaitable<Error> lease(std::unique_ptr<Connection>& connection);
  void release(std::unique_ptr<Connection> connection, bool keep);
  void noteConnectFailure(const std::string& text);
  void startReaping();
  milliseconds backoff(int retry);
  asio::awaitable<void> reapIdle();
  asio::awaitable<void> probeConnect();

  asio::io_context& io_;
  // Copies, so that commands still in flight when the client goes need nothing else of it.
  const Options options_;
  const Address address_;
  const std::shared_ptr<Health> health_;
  std::minstd_rand random_;

  // The connection the worker's non-blocking commands share.
  PipelineSlot shared_;

  // The blocking pool: commands holding one of its connections or opening one, never above its size.
  const std::size_t blockingSize_;
  std::size_t turns_ = 0;
  std::deque<Waiter*> waiters_;
  // Most recently used last; by the same token, ordered by last use.
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t leased_ = 0;  // the blocking pool's connections out on a command

  const std::size_t suspendAfter_;
  std::size_t connectFailures_ = 0;
  std::string lastConnectError_;
  bool probing_ = false;
  bool reaping_ = false;
  bool closed_ = false;
  asio::steady_timer reapTimer_{io_};
  asio::steady_timer probeTimer_{io_};
};

template <class T, class Encode, class Convert>
asio::awaitable<Result<T>> Shard::Run(std::string_view command, Encode encode, Convert convert) {
  auto self = shared_from_this();
  Error failure;
  for (int attempt = 0; attempt <= options_.maxRetries; ++attempt) {
    co_await pauseBefore(attempt);
    std::shared_ptr<Pipeline> pipeline;
    failure = co_await sharedPipeline(pipeline);
    if (!failure) {
      ValueCall<T, Convert> call(io_, convert);
      pipeline->Submit(call, encode);
      if (!co_await call.Wait()) co_return Result<T>::Fail(std::string(kAbandonedText));
      if (call.Fault()) std::rethrow_exception(call.Fault());
      failure = call.Outcome();
      if (!failure) {
        noteOutcome(command, failure);
        co_return Result<T>(std::move(*call.Value()));
      }
    }
    noteOutcome(command, failure);
    if (!isRetryable(failure)) break;
  }
  co_return Result<T>::Fail(std::move(failure.text));
}

template <class T, class Encode, class Convert>
asio::awaitable<std::vector<Result<T>>> Shard::RunEach(std::string_view command, std::size_t count, Encode encode,
                                                       Convert convert) {
  auto self = shared_from_this();
  std::vector<std::optional<Result<T>>> results(count);
  std::vector<Error> failures(count);
  for (int attempt = 0; attempt <= options_.maxRetries; ++attempt) {
    // Each attempt sends the commands that have no answer yet (all of them at first).
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < count; ++i) {
      if (!results[i]) open.push_back(i);
    }
    if (open.empty()) break;
    co_await pauseBefore(attempt);
    std::shared_ptr<Pipeline> pipeline;
    Error shared = co_await sharedPipeline(pipeline);
    std::deque<ValueCall<T, Convert>> calls;
    if (!shared) {
      for (std::size_t i : open) {
        pipeline->Submit(calls.emplace_back(io_, convert), [&](std::string& out) { encode(i, out); });
      }
    }
    for (std::size_t k = 0; k < open.size(); ++k) {
      const std::size_t i = open[k];
      Error& failure = failures[i];
      if (shared) {
        failure = shared;
      } else {
        auto& call = calls[k];
        if (!co_await call.Wait()) failure = Error{Failure::kAbandoned, std::string(kAbandonedText)};
        if (call.Fault()) std::rethrow_exception(call.Fault());
        if (!failure) failure = call.Outcome();
        if (!failure) results[i].emplace(std::move(*call.Value()));
      }
      noteOutcome(command, failure);
      if (failure && !isRetryable(failure)) results[i].emplace(Result<T>::Fail(failure.text));
    }
  }
  std::vector<Result<T>> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(results[i] ? std::move(*results[i]) : Result<T>::Fail(std::move(failures[i].text)));
  }
  co_return out;
}

template <class T, class Encode, class Convert>
asio::awaitable<Result<T>> Shard::RunBlocking(std::string_view command, Encode encode, milliseconds replyTimeout,
                                              Convert convert) {
  auto self = shared_from_this();
  Error failure;
  for (int attempt = 0; attempt <= options_.maxRetries; ++attempt) {
    co_await pauseBefore(attempt);
    if (isCancelled(co_await asio::this_coro::cancellation_state))
      co_return Result<T>::Fail(std::string(kAbandonedText));
    Turn turn(*this);
    failure = co_await waitTurn();
    if (failure) {
      noteOutcome(command, failure);
      break;
    }
    turn.Hold();
    Lease leased(*this);
    failure = co_await lease(leased.Holder());
    if (!failure) {
      Connection& connection = *leased;
      connection.Out().clear();
      encode(connection.Out());
      failure = co_await connection.RoundTrip(options_.writeTimeout, replyTimeout);
      if (!failure) {
        resp::Reply& reply = connection.Reply();
        if (reply.type == resp::ReplyType::kError) {
          failure = Error{Failure::kServer, std::move(reply.str)};
        } else if (reply.type == resp::ReplyType::kNil) {
          failure = Error{Failure::kNil, std::string(kNilText)};
        } else {
          Result<T> result = convert(reply);
          leased.Keep(true);
          noteOutcome(command, Error{});
          co_return result;
        }
      }
      leased.Keep(keepsConnection(failure));
    }
    if (isCancelled(co_await asio::this_coro::cancellation_state))
      co_return Result<T>::Fail(std::string(kAbandonedText));
    noteOutcome(command, failure);
    if (!isRetryable(failure)) break;
  }
  co_return Result<T>::Fail(std::move(failure.text));
}

// The back-off before a retry; nothing before the first attempt.
asio::awaitable<void> Shard::pauseBefore(int attempt) {
  if (attempt == 0) co_return;
  metrics::RedisRetry();
  asio::steady_timer pause(io_, backoff(attempt));
  co_await pause.async_wait(kUseTuple);
}

// Counts an attempt and tells the process-wide health what its outcome says of Redis.
void Shard::noteOutcome(std::string_view command, const Error& failure) {
  if (const std::string_view outcome = outcomeName(failure); !outcome.empty()) metrics::RedisCommand(command, outcome);
  if (failure.kind == Failure::kPoolTimeout) metrics::RedisPoolTimeout();
  if (isOutage(failure)) {
    health_->Failed(failure);
  } else if (failure.kind != Failure::kPoolTimeout && failure.kind != Failure::kAbandoned) {
    health_->Answered();
  }
  publishGauges();
}

// This worker's share of the connection gauges, as of now.
void Shard::publishGauges() {
  std::int64_t open = static_cast<std::int64_t>(idle_.size() + leased_);
  std::int64_t inUse = static_cast<std::int64_t>(leased_);
  if (shared_.pipeline && !shared_.pipeline->Closed()) {
    ++open;
    if (shared_.pipeline->Outstanding() > 0) ++inUse;
  }
  metrics::SetRedisConnectionsOpen(open);
  metrics::SetRedisConnectionsInUse(inUse);
  metrics::SetRedisConnectFailing(connectFailures_ >= suspendAfter_);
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
  if (isCancelled(co_await asio::this_coro::cancellation_state))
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
  auto fresh = std::make_unique<Connection>(io_);
  Error failure = co_await fresh->Connect(address_, options_.connectTimeout, options_.keepAlive);
  if (failure) {
    // A connect cut short because its caller has gone says nothing about Redis.
    if (!isCancelled(co_await asio::this_coro::cancellation_state)) noteConnectFailure(failure.text);
    co_return failure;
  }
  connectFailures_ = 0;
  failure = co_await fresh->Handshake(options_.password, options_.db, options_.writeTimeout, options_.readTimeout);
  if (failure) co_return failure;  // a refused handshake closes the connection with it
  startReaping();
  connection = std::move(fresh);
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

milliseconds Shard::backoff(int retry) {
  const auto span = kMinBackoff.count() << std::min(retry, 20);
  const auto jitter = std::uniform_int_distribution<std::int64_t>(0, span - 1)(random_);
  return std::min(kMinBackoff + milliseconds(jitter), kMaxBackoff);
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

struct Client::Impl {
  std::chrono::milliseconds readTimeout;
  std::vector<std::shared_ptr<Shard>> shards;

  // The calling worker's shard, or null when the caller runs on no worker of this client.
  Shard* CurrentShard(const asio::any_io_executor& executor) {
    const std::size_t index = Workers::CurrentIndex();
    if (index >= shards.size()) return nullptr;
    Shard* shard = shards[index].get();
    const auto* worker = executor.target<asio::io_context::executor_type>();
    if (!worker || &worker->context() != &shard->io()) return nullptr;
    return shard;
  }
};

Client::Client(Workers& workers, Options options) : impl_(std::make_unique<Impl>()) {
  if (options.poolSizePerShard == 0) options.poolSizePerShard = 1;
  impl_->readTimeout = options.readTimeout;
  const Address address = ParseAddress(options.address);
  auto health = std::make_shared<Health>();
  for (std::size_t i = 0; i < workers.size(); ++i) {
    impl_->shards.push_back(std::make_shared<Shard>(workers.at(i), options, address, health));
  }
}

// Must run before the Workers go: each shard's shutdown is posted to its own worker's thread, and
// commands still in flight keep their shard alive until they finish.
Client::~Client() {
  for (auto& shard : impl_->shards) {
    asio::post(shard->io(), [shard] { shard->Shutdown(); });
  }
}

namespace {

std::string_view digitsOf(char (&buffer)[16], int value) {
  const auto end = std::to_chars(buffer, buffer + sizeof(buffer), value).ptr;
  return std::string_view(buffer, static_cast<std::size_t>(end - buffer));
}

}  // namespace

asio::awaitable<Result<std::string>> Client::RPopLPush(std::string_view source, std::string_view destination) {
  Shard* shard = impl_->CurrentShard(co_await asio::this_coro::executor);
  if (!shard) co_return Result<std::string>::Fail(std::string(kWrongThreadText));
  co_return co_await shard->Run<std::string>(
      "RPOPLPUSH",
      [&](std::string& out) {
        resp::AppendCommand(out, {"rpoplpush", source, destination});
      },
      [](resp::Reply& reply) { return resp::TakeString(reply); });
}

asio::awaitable<Result<std::string>> Client::BRPopLPush(std::string_view source, std::string_view destination,
                                                        int timeoutSeconds) {
  Shard* shard = impl_->CurrentShard(co_await asio::this_coro::executor);
  if (!shard) co_return Result<std::string>::Fail(std::string(kWrongThreadText));
  char digits[16];
  const std::string_view timeout = digitsOf(digits, timeoutSeconds);
  const auto replyTimeout =
      std::chrono::duration_cast<milliseconds>(std::chrono::seconds(timeoutSeconds) + kBlockingReplyMargin);
  co_return co_await shard->RunBlocking<std::string>(
      "BRPOPLPUSH",
      [&](std::string& out) {
        resp::AppendCommand(out, {"brpoplpush", source, destination, timeout});
      },
      replyTimeout, [](resp::Reply& reply) { return resp::TakeString(reply); });
}

asio::awaitable<Result<FieldValues>> Client::HGetAll(std::string_view key) {
  Shard* shard = impl_->CurrentShard(co_await asio::this_coro::executor);
  if (!shard) co_return Result<FieldValues>::Fail(std::string(kWrongThreadText));
  co_return co_await shard->Run<FieldValues>(
      "HGETALL",
      [&](std::string& out) {
        resp::AppendCommand(out, {"hgetall", key});
      },
      [](resp::Reply& reply) { return resp::TakeFieldValues(reply); });
}

asio::awaitable<std::vector<Result<FieldValues>>> Client::HGetAll(const std::vector<std::string>& keys) {
  Shard* shard = impl_->CurrentShard(co_await asio::this_coro::executor);
  if (!shard)
    co_return std::vector<Result<FieldValues>>(keys.size(), Result<FieldValues>::Fail(std::string(kWrongThreadText)));
  co_return co_await shard->RunEach<FieldValues>(
      "HGETALL", keys.size(),
      [&](std::size_t i, std::string& out) {
        resp::AppendCommand(out, {"hgetall", keys[i]});
      },
      [](resp::Reply& reply) { return resp::TakeFieldValues(reply); });
}

}  // namespace redis
