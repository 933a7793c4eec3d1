// The Redis client: a connection pool shard per worker, retries with back-off, the failing-connect state.
#include "redis/client.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <deque>
#include <random>

#include "redis/connection.h"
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

constexpr std::string_view kPoolTimeoutText = "redis: connection pool timeout";
constexpr std::string_view kNilText = "redis: nil";
constexpr std::string_view kWrongThreadText = "redis: command issued outside the client's workers";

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

// Whether the connection may serve the next command after this outcome of its last one.
bool keepsConnection(const Error& error) {
  return error.kind == Failure::kNone || error.kind == Failure::kNil ||
         (error.kind == Failure::kServer && !std::string_view(error.text).starts_with("READONLY "));
}

}  // namespace

// The connections of one worker. Only that worker's thread touches it, so nothing is locked.
class Shard : public std::enable_shared_from_this<Shard> {
 public:
  Shard(asio::io_context& io, Options options, Address address)
      : io_(io), options_(std::move(options)), address_(std::move(address)), random_(std::random_device{}()) {}

  asio::io_context& io() { return io_; }

  // Runs one command: encode writes it into the leased connection's buffer (it may run once per
  // attempt), convert turns a reply that is neither an error nor nil into the result.
  template <class T, class Encode, class Convert>
  asio::awaitable<Result<T>> Run(Encode encode, milliseconds replyTimeout, Convert convert);

  // Closes the idle connections and ends the background tasks; commands in flight finish.
  void Shutdown() {
    closed_ = true;
    idle_.clear();
    reapTimer_.cancel();
    probeTimer_.cancel();
  }

 private:
  // A command waiting for a turn; the turn of a finishing command passes straight to the first one.
  struct Waiter {
    Waiter(asio::io_context& io, milliseconds timeout, std::deque<Waiter*>& queue) : timer(io, timeout), queue(queue) {}
    // Also reached when a suspended command is destroyed with its io_context.
    ~Waiter() {
      if (!granted) std::erase(queue, this);
    }
    asio::steady_timer timer;
    bool granted = false;
    std::deque<Waiter*>& queue;
  };

  asio::awaitable<bool> waitTurn();
  void releaseTurn();
  asio::awaitable<Error> lease(std::unique_ptr<Connection>& connection);
  void release(std::unique_ptr<Connection> connection, bool keep);
  void noteConnectFailure(const std::string& text);
  milliseconds backoff(int retry);
  asio::awaitable<void> reapIdle();
  asio::awaitable<void> probeConnect();

  asio::io_context& io_;
  // Copies, so that commands still in flight when the client goes need nothing else of it.
  const Options options_;
  const Address address_;
  std::minstd_rand random_;

  // Commands holding a connection or opening one; never above options_.poolSizePerShard, so
  // neither are the connections.
  std::size_t turns_ = 0;
  std::deque<Waiter*> waiters_;
  // Most recently used last; by the same token, ordered by last use.
  std::vector<std::unique_ptr<Connection>> idle_;

  std::size_t connectFailures_ = 0;
  std::string lastConnectError_;
  bool probing_ = false;
  bool reaping_ = false;
  bool closed_ = false;
  asio::steady_timer reapTimer_{io_};
  asio::steady_timer probeTimer_{io_};
};

template <class T, class Encode, class Convert>
asio::awaitable<Result<T>> Shard::Run(Encode encode, milliseconds replyTimeout, Convert convert) {
  auto self = shared_from_this();
  Error failure;
  for (int attempt = 0; attempt <= options_.maxRetries; ++attempt) {
    if (attempt > 0) {
      asio::steady_timer pause(io_, backoff(attempt));
      co_await pause.async_wait(kUseTuple);
    }
    if (!co_await waitTurn()) co_return Result<T>::Fail(std::string(kPoolTimeoutText));
    std::unique_ptr<Connection> connection;
    failure = co_await lease(connection);
    if (!failure) {
      connection->Out().clear();
      encode(connection->Out());
      failure = co_await connection->RoundTrip(options_.writeTimeout, replyTimeout);
      if (!failure) {
        resp::Reply& reply = connection->Reply();
        if (reply.type == resp::ReplyType::kError) {
          failure = Error{Failure::kServer, std::move(reply.str)};
        } else if (reply.type == resp::ReplyType::kNil) {
          failure = Error{Failure::kNil, std::string(kNilText)};
        } else {
          Result<T> result = convert(reply);
          if (!result.ok()) failure = Error{Failure::kMalformed, {}};
          release(std::move(connection), keepsConnection(failure));
          releaseTurn();
          co_return result;
        }
      }
      release(std::move(connection), keepsConnection(failure));
    }
    releaseTurn();
    if (!isRetryable(failure)) break;
  }
  co_return Result<T>::Fail(std::move(failure.text));
}

asio::awaitable<bool> Shard::waitTurn() {
  if (turns_ < options_.poolSizePerShard && waiters_.empty()) {
    ++turns_;
    co_return true;
  }
  Waiter waiter(io_, options_.poolTimeout, waiters_);
  waiters_.push_back(&waiter);
  co_await waiter.timer.async_wait(kUseTuple);
  co_return waiter.granted;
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

asio::awaitable<Error> Shard::lease(std::unique_ptr<Connection>& connection) {
  const auto now = Clock::now();
  while (!idle_.empty()) {
    connection = std::move(idle_.back());
    idle_.pop_back();
    if (connection->IsOpen() && now - connection->LastUsed() < options_.idleTimeout) co_return Error{};
    connection.reset();
  }
  // While connects keep failing, requests do not connect: the background probe does.
  if (connectFailures_ >= options_.poolSizePerShard) co_return Error{Failure::kSuspended, lastConnectError_};

  auto fresh = std::make_unique<Connection>(io_);
  Error failure = co_await fresh->Connect(address_, options_.connectTimeout, options_.keepAlive);
  if (failure) {
    noteConnectFailure(failure.text);
    co_return failure;
  }
  connectFailures_ = 0;
  failure = co_await fresh->Handshake(options_.password, options_.db, options_.writeTimeout, options_.readTimeout);
  if (failure) co_return failure;  // a refused handshake closes the connection with it
  if (!reaping_ && !closed_) {
    reaping_ = true;
    asio::co_spawn(io_, reapIdle(), asio::detached);
  }
  connection = std::move(fresh);
  co_return Error{};
}

void Shard::release(std::unique_ptr<Connection> connection, bool keep) {
  if (!connection) return;
  if (!keep || closed_ || connection->HasBuffered() || !connection->IsOpen()) {
    connection->Close();
    return;
  }
  connection->MarkUsed(Clock::now());
  idle_.push_back(std::move(connection));
}

void Shard::noteConnectFailure(const std::string& text) {
  lastConnectError_ = text;
  ++connectFailures_;
  if (connectFailures_ >= options_.poolSizePerShard && !probing_ && !closed_) {
    probing_ = true;
    asio::co_spawn(io_, probeConnect(), asio::detached);
  }
}

milliseconds Shard::backoff(int retry) {
  const auto span = kMinBackoff.count() << std::min(retry, 20);
  const auto jitter = std::uniform_int_distribution<std::int64_t>(0, span - 1)(random_);
  return std::min(kMinBackoff + milliseconds(jitter), kMaxBackoff);
}

asio::awaitable<void> Shard::reapIdle() {
  auto self = shared_from_this();
  while (!closed_) {
    reapTimer_.expires_after(options_.idleCheckInterval);
    co_await reapTimer_.async_wait(kUseTuple);
    if (closed_) break;
    const auto oldest = Clock::now() - options_.idleTimeout;
    auto stale = std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c->LastUsed() > oldest; });
    idle_.erase(idle_.begin(), stale);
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
      break;
    }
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
  for (std::size_t i = 0; i < workers.size(); ++i) {
    impl_->shards.push_back(std::make_shared<Shard>(workers.at(i), options, address));
  }
}

// Must run before the Workers go: each shard's shutdown is posted to its own worker's thread, and
// commands still in flight keep their shard alive until they finish.
Client::~Client() {
  for (auto& shard : impl_->shards) {
    asio::post(shard->io(), [shard] { shard->Shutdown(); });
  }
}

asio::awaitable<Result<std::string>> Client::BRPopLPush(std::string_view source, std::string_view destination,
                                                        int timeoutSeconds) {
  Shard* shard = impl_->CurrentShard(co_await asio::this_coro::executor);
  if (!shard) co_return Result<std::string>::Fail(std::string(kWrongThreadText));
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof(digits), timeoutSeconds).ptr;
  const std::string_view timeout(digits, static_cast<std::size_t>(end - digits));
  const auto replyTimeout =
      std::chrono::duration_cast<milliseconds>(std::chrono::seconds(timeoutSeconds) + kBlockingReplyMargin);
  co_return co_await shard->Run<std::string>(
      [&](std::string& out) {
        resp::AppendCommand(out, {"brpoplpush", source, destination, timeout});
      },
      replyTimeout, [](resp::Reply& reply) { return resp::TakeString(reply); });
}

asio::awaitable<Result<FieldValues>> Client::HGetAll(std::string_view key) {
  Shard* shard = impl_->CurrentShard(co_await asio::this_coro::executor);
  if (!shard) co_return Result<FieldValues>::Fail(std::string(kWrongThreadText));
  co_return co_await shard->Run<FieldValues>(
      [&](std::string& out) {
        resp::AppendCommand(out, {"hgetall", key});
      },
      impl_->readTimeout, [](resp::Reply& reply) { return resp::TakeFieldValues(reply); });
}

}  // namespace redis
