// The Redis client: per worker, pipelined connections shared by the worker's commands and a small
// pool of connections of their own for blocking commands; retries with back-off; the
// failing-connect state; one service-log line when Redis is lost and one when it is back, and where
// the master is, a few a window at most, the rest merged.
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
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "base/line_throttle.h"
#include "base/service_log.h"
#include "metrics/metrics.h"
#include "redis/connection.h"
#include "redis/key_slot.h"
#include "redis/pipeline.h"
#include "redis/resp.h"
#include "redis/topology.h"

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

// The pause before the retry-th retry: exponential from kMinBackoff with full jitter, at most kMaxBackoff.
milliseconds Backoff(std::minstd_rand& random, int retry) {
  const auto span = kMinBackoff.count() << std::min(retry, 20);
  const auto jitter = std::uniform_int_distribution<std::int64_t>(0, span - 1)(random);
  return std::min(kMinBackoff + milliseconds(jitter), kMaxBackoff);
}

// A command's call that keeps the value convert makes of its reply.
template <class T, class Convert>
class ValueCall final : public Call {
 public:
  ValueCall(asio::io_context& io, Convert& convert, resp::ReplyTypes replies) : Call(io, replies), convert_(convert) {}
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

// A call whose reply nobody needs (ASKING's): its caller drops it at once, leaving its place empty.
class DroppedCall final : public Call {
 public:
  using Call::Call;

 protected:
  Error Take(resp::Reply&) override { return Error{}; }
};

void appendAsking(std::string& out) { resp::AppendCommand(out, {"asking"}); }

// The replies each command can give besides an error: anything else means the connection's
// replies have shifted against its commands.
constexpr resp::ReplyTypes kAskingReplies{resp::ReplyType::kStatus};
resp::ReplyTypes replyTypes(std::string_view command) {
  if (command == "RPOPLPUSH" || command == "BRPOPLPUSH") return {resp::ReplyType::kString, resp::ReplyType::kNil};
  if (command == "HGETALL") return {resp::ReplyType::kArray};
  return resp::ReplyTypes::Any();
}

// Reads whose one reply serves every caller that asked for the very same before it was sent.
bool isSharedRead(std::string_view command) { return command == "HGETALL"; }

// Queues a command on a pipeline: after ASKING when asking, shared when it is such a read.
template <class Encode>
void submit(asio::io_context& io, Pipeline& pipeline, Call& call, std::string_view command, Encode&& encode,
            bool asking) {
  if (asking) {
    // Its reply is read and dropped: the command after it says whether the node took it.
    DroppedCall askingCall(io, kAskingReplies);
    pipeline.Submit(askingCall, appendAsking);
    pipeline.Submit(call, std::forward<Encode>(encode));
  } else if (isSharedRead(command)) {
    pipeline.SubmitRead(call, std::forward<Encode>(encode));
  } else {
    pipeline.Submit(call, std::forward<Encode>(encode));
  }
}

// Counts an attempt under way for as long as it lives.
class InFlight {
 public:
  explicit InFlight(std::size_t& count) : count_(count) { ++count_; }
  ~InFlight() { --count_; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::size_t& count_;
};

// One attempt's outcome: a failure, or the value.
template <class T>
struct Outcome {
  Error failure;
  std::optional<T> value;
};

// Each command's result: its value, or the failure it ended with.
template <class T>
std::vector<Result<T>> collect(std::vector<std::optional<Result<T>>>& results, std::vector<Error>& failures) {
  std::vector<Result<T>> out;
  out.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    out.push_back(results[i] ? std::move(*results[i]) : Result<T>::Fail(std::move(failures[i].text)));
  }
  return out;
}

}  // namespace

// Lines of a kind written at once per window: the master's whereabouts (where it is at start-up and
// two moves), and Redis lost or back (three outages, each its lost line and its back line).
constexpr std::size_t kMasterLinesAtOnce = 3;
constexpr std::size_t kConnectionLinesAtOnce = 6;
// Later lines of a kind in a window are merged into one, written when the window ends: a flood of
// moves or reconnections writes a line per window, not one per change.
constexpr std::chrono::seconds kLogWindow{10};

// A kind of service-log line written through its throttle, from any thread. A timer on one worker
// writes a merged line when its window ends, whether or not another line comes.
class ThrottledLog : public std::enable_shared_from_this<ThrottledLog> {
 public:
  ThrottledLog(asio::io_context& io, std::size_t linesAtOnce) : io_(io), throttle_(linesAtOnce, kLogWindow) {}

  void Write(LogLine line) {
    std::lock_guard lock(mutex_);
    if (closed_) {
      emit(line);
      return;
    }
    for (const LogLine& out : throttle_.Note(Clock::now(), std::move(line))) emit(out);
    if (!waiting_ && throttle_.Deadline()) {
      waiting_ = true;
      // Posted, never run here: on io_'s own thread co_spawn would enter the timer's task at once,
      // and it takes the lock held here.
      asio::post(io_,
                 [self = shared_from_this()] { asio::co_spawn(self->io_, self->expireWhenDue(self), asio::detached); });
    }
  }

  // Writes the merged line whose window has not ended yet, so that the log's last word is the
  // last change.
  void Flush() {
    std::lock_guard lock(mutex_);
    if (auto line = throttle_.Flush(Clock::now())) emit(*line);
  }

  // Flushes and stops the timer; later lines are written as they come.
  void Close() {
    std::lock_guard lock(mutex_);
    if (auto line = throttle_.Flush(Clock::now())) emit(*line);
    closed_ = true;
    asio::post(io_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  static void emit(const LogLine& line) {
    if (line.error) {
      service_log::Error(line.text);
    } else {
      service_log::Info(line.text);
    }
  }

  // Runs on io_ while a merged line waits for its window's end; the timer is touched only there.
  asio::awaitable<void> expireWhenDue(std::shared_ptr<ThrottledLog>) {
    for (;;) {
      Clock::time_point due;
      {
        std::lock_guard lock(mutex_);
        const auto deadline = throttle_.Deadline();
        if (closed_ || !deadline) {
          waiting_ = false;
          co_return;
        }
        due = *deadline;
      }
      timer_.expires_at(due);
      co_await timer_.async_wait(kUseTuple);
      std::lock_guard lock(mutex_);
      if (auto line = throttle_.Expire(Clock::now())) emit(*line);
    }
  }

  asio::io_context& io_;
  asio::steady_timer timer_{io_};
  std::mutex mutex_;  // guards what follows; lines are written under it, so in order
  LineThrottle throttle_;
  bool waiting_ = false;  // expireWhenDue is running
  bool closed_ = false;
};

// Whether Redis is reachable, for the whole process: the lost and back lines are written once per
// outage, however many workers and commands see it.
class Health {
 public:
  explicit Health(std::shared_ptr<ThrottledLog> log) : log_(std::move(log)) {}

  // A worker still in the failing-connect state repeats an outage already reported (its probe
  // has not yet seen Redis back), so only fresh failures count. A change is written under the
  // lock, so that the lines come in the order of the changes.
  void Failed(const Error& error) {
    if (!isOutage(error) || error.kind == Failure::kSuspended || !reachable_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    if (!reachable_.exchange(false)) return;
    lostAt_ = Clock::now();
    log_->Write(LogLine{true, "redis: connection lost: " + error.text});
  }
  void Answered() {
    if (reachable_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    if (reachable_.exchange(true)) return;
    log_->Write(LogLine{false, "redis: connection back after " + secondsText(Clock::now() - lostAt_)});
  }

 private:
  const std::shared_ptr<ThrottledLog> log_;
  std::atomic<bool> reachable_{true};
  std::mutex mutex_;
  Clock::time_point lostAt_{};
};

// A worker's totals for the connection gauges, summed over its shards (a worker has one shard per
// cluster node it talks to).
struct GaugeTotals {
  std::int64_t open = 0;
  std::int64_t inUse = 0;
  std::int64_t failing = 0;  // shards in the failing-connect state
};

// The connections of one worker to one server. Only that worker's thread touches it, so nothing is
// locked.
class Shard : public std::enable_shared_from_this<Shard> {
 public:
  // checkMaster: each new connection must find a master at the address (ROLE), as one found
  // through the sentinels may have been demoted since.
  Shard(asio::io_context& io, Options options, std::string address, std::shared_ptr<Health> health,
        std::shared_ptr<GaugeTotals> gauges, bool checkMaster = false)
      : io_(io),
        options_(std::move(options)),
        addressText_(std::move(address)),
        address_(ParseAddress(addressText_)),
        health_(std::move(health)),
        gauges_(std::move(gauges)),
        checkMaster_(checkMaster),
        random_(std::random_device{}()),
        // The shared connection counts against the pool's size; a pool of one still gets a
        // connection for blocking commands.
        blockingSize_(std::max<std::size_t>(options_.poolSizePerShard, 2) - 1),
        suspendAfter_(std::min(options_.poolSizePerShard, kFailedConnectsToSuspend)) {}

  asio::io_context& io() { return io_; }
  const std::string& Address() const { return addressText_; }
  // Whether an attempt is under way here: one that has begun and not yet returned.
  bool Busy() const { return attempts_ > 0; }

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

  // One attempt of each of the above, no retry, for callers that choose where a retry goes. With
  // asking, each command goes after an ASKING (a cluster node importing the key's slot).
  template <class T, class Encode, class Convert>
  asio::awaitable<Outcome<T>> Attempt(std::string_view command, Encode& encode, Convert& convert, bool asking);
  template <class T, class Encode, class Convert>
  asio::awaitable<std::vector<Outcome<T>>> AttemptEach(std::string_view command,
                                                       const std::vector<std::size_t>& indices, Encode& encode,
                                                       Convert& convert, bool asking);
  template <class T, class Encode, class Convert>
  asio::awaitable<Outcome<T>> AttemptBlocking(std::string_view command, Encode& encode, milliseconds replyTimeout,
                                              Convert& convert, bool asking);

  // Closes every connection and ends the background tasks; commands in flight fail or finish.
  void Shutdown(std::string_view reason = "redis: client closed") {
    closed_ = true;
    if (shared_.pipeline) shared_.pipeline->Close(Error{Failure::kNetwork, std::string(reason)});
    idle_.clear();
    reapTimer_.cancel();
    probeTimer_.cancel();
    publishGauges();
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
  asio::awaitable<void> reapIdle();
  asio::awaitable<void> probeConnect();

  asio::io_context& io_;
  // Copies, so that commands still in flight when the client goes need nothing else of it.
  const Options options_;
  const std::string addressText_;
  const redis::Address address_;
  const std::shared_ptr<Health> health_;
  const std::shared_ptr<GaugeTotals> gauges_;
  const bool checkMaster_;
  GaugeTotals published_;     // this shard's share of gauges_, as last published
  std::size_t attempts_ = 0;  // under way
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
asio::awaitable<Outcome<T>> Shard::Attempt(std::string_view command, Encode& encode, Convert& convert, bool asking) {
  auto self = shared_from_this();
  InFlight inFlight(attempts_);
  Outcome<T> out;
  std::shared_ptr<Pipeline> pipeline;
  out.failure = co_await sharedPipeline(pipeline);
  if (!out.failure) {
    ValueCall<T, Convert> call(io_, convert, replyTypes(command));
    submit(io_, *pipeline, call, command, encode, asking);
    if (!co_await call.Wait()) {
      out.failure = Error{Failure::kAbandoned, std::string(kAbandonedText)};
      co_return out;
    }
    if (call.Fault()) std::rethrow_exception(call.Fault());
    out.failure = call.Outcome();
    if (!out.failure) out.value = std::move(call.Value());
  }
  noteOutcome(command, out.failure);
  co_return out;
}

template <class T, class Encode, class Convert>
asio::awaitable<Result<T>> Shard::Run(std::string_view command, Encode encode, Convert convert) {
  Error failure;
  for (int attempt = 0; attempt <= options_.maxRetries; ++attempt) {
    co_await pauseBefore(attempt);
    Outcome<T> out = co_await Attempt<T>(command, encode, convert, false);
    if (!out.failure) co_return Result<T>(std::move(*out.value));
    failure = std::move(out.failure);
    if (!isRetryable(failure)) break;
  }
  co_return Result<T>::Fail(std::move(failure.text));
}

template <class T, class Encode, class Convert>
asio::awaitable<std::vector<Outcome<T>>> Shard::AttemptEach(std::string_view command,
                                                            const std::vector<std::size_t>& indices, Encode& encode,
                                                            Convert& convert, bool asking) {
  auto self = shared_from_this();
  InFlight inFlight(attempts_);
  std::vector<Outcome<T>> outs(indices.size());
  std::shared_ptr<Pipeline> pipeline;
  const Error shared = co_await sharedPipeline(pipeline);
  std::deque<ValueCall<T, Convert>> calls;
  if (!shared) {
    for (std::size_t i : indices) {
      submit(
          io_, *pipeline, calls.emplace_back(io_, convert, replyTypes(command)), command,
          [&](std::string& out) { encode(i, out); }, asking);
    }
  }
  for (std::size_t k = 0; k < indices.size(); ++k) {
    Error& failure = outs[k].failure;
    if (shared) {
      failure = shared;
    } else {
      auto& call = calls[k];
      if (!co_await call.Wait()) failure = Error{Failure::kAbandoned, std::string(kAbandonedText)};
      if (call.Fault()) std::rethrow_exception(call.Fault());
      if (!failure) failure = call.Outcome();
      if (!failure) outs[k].value = std::move(call.Value());
    }
    noteOutcome(command, failure);
  }
  co_return outs;
}

template <class T, class Encode, class Convert>
asio::awaitable<std::vector<Result<T>>> Shard::RunEach(std::string_view command, std::size_t count, Encode encode,
                                                       Convert convert) {
  std::vector<std::optional<Result<T>>> results(count);
  std::vector<Error> failures(count);
  for (int attempt = 0; attempt <= options_.maxRetries; ++attempt) {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < count; ++i) {
      if (!results[i]) open.push_back(i);
    }
    if (open.empty()) break;
    co_await pauseBefore(attempt);
    std::vector<Outcome<T>> outs = co_await AttemptEach<T>(command, open, encode, convert, false);
    for (std::size_t k = 0; k < open.size(); ++k) {
      const std::size_t i = open[k];
      if (!outs[k].failure) {
        results[i].emplace(std::move(*outs[k].value));
        continue;
      }
      failures[i] = std::move(outs[k].failure);
      if (!isRetryable(failures[i])) results[i].emplace(Result<T>::Fail(failures[i].text));
    }
  }
  co_return collect(results, failures);
}

template <class T, class Encode, class Convert>
asio::awaitable<Outcome<T>> Shard::AttemptBlocking(std::string_view command, Encode& encode, milliseconds replyTimeout,
                                                   Convert& convert, bool asking) {
  auto self = shared_from_this();
  InFlight inFlight(attempts_);
  Outcome<T> out;
  Error& failure = out.failure;
  if (isCancelled(co_await asio::this_coro::cancellation_state)) {
    failure = Error{Failure::kAbandoned, std::string(kAbandonedText)};
    co_return out;
  }
  Turn turn(*this);
  failure = co_await waitTurn();
  if (failure) {
    noteOutcome(command, failure);
    co_return out;
  }
  turn.Hold();
  Lease leased(*this);
  failure = co_await lease(leased.Holder());
  if (!failure) {
    Connection& connection = *leased;
    if (asking) {
      connection.Out().clear();
      appendAsking(connection.Out());
      failure = co_await connection.RoundTrip(options_.writeTimeout, options_.readTimeout);
      if (!failure && !kAskingReplies.Has(connection.Reply().type)) failure = OutOfStep(&connection.Reply());
    }
    if (!failure) {
      connection.Out().clear();
      encode(connection.Out());
      failure = co_await connection.RoundTrip(options_.writeTimeout, replyTimeout);
    }
    if (!failure) {
      resp::Reply& reply = connection.Reply();
      if (!replyTypes(command).Has(reply.type)) {
        failure = OutOfStep(&reply);
      } else if (reply.type == resp::ReplyType::kError) {
        failure = Error{Failure::kServer, std::move(reply.str)};
      } else if (reply.type == resp::ReplyType::kNil) {
        failure = Error{Failure::kNil, std::string(kNilText)};
      } else {
        Result<T> result = convert(reply);
        leased.Keep(true);
        noteOutcome(command, Error{});
        if (!result) {
          failure = Error{Failure::kMalformed, result.error()};
        } else {
          out.value.emplace(std::move(result.value()));
        }
        co_return out;
      }
    }
    leased.Keep(keepsConnection(failure));
  }
  if (isCancelled(co_await asio::this_coro::cancellation_state)) {
    failure = Error{Failure::kAbandoned, std::string(kAbandonedText)};
    co_return out;
  }
  noteOutcome(command, failure);
  co_return out;
}

template <class T, class Encode, class Convert>
asio::awaitable<Result<T>> Shard::RunBlocking(std::string_view command, Encode encode, milliseconds replyTimeout,
                                              Convert convert) {
  Error failure;
  for (int attempt = 0; attempt <= options_.maxRetries; ++attempt) {
    co_await pauseBefore(attempt);
    Outcome<T> out = co_await AttemptBlocking<T>(command, encode, replyTimeout, convert, false);
    if (!out.failure) co_return Result<T>(std::move(*out.value));
    failure = std::move(out.failure);
    if (!isRetryable(failure)) break;  // running out of connections is not retried
  }
  co_return Result<T>::Fail(std::move(failure.text));
}

// The back-off before a retry; nothing before the first attempt.
asio::awaitable<void> Shard::pauseBefore(int attempt) {
  if (attempt == 0) co_return;
  metrics::RedisRetry();
  asio::steady_timer pause(io_, Backoff(random_, attempt));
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
  if (checkMaster_) {
    failure = co_await CheckMaster(*fresh, addressText_, options_);
    if (failure) co_return failure;
  }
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

// Where the process last saw the master, so that a move is written to the service log once, not
// once per worker.
class MasterLog {
 public:
  explicit MasterLog(std::shared_ptr<ThrottledLog> log) : log_(std::move(log)) {}

  void Seen(const std::string& name, const std::string& address) {
    std::lock_guard lock(mutex_);
    if (address == last_) return;
    log_->Write(LogLine{false, last_.empty()
                                   ? "redis: master \"" + name + "\" is at " + address
                                   : "redis: master \"" + name + "\" moved from " + last_ + " to " + address});
    last_ = address;
  }

 private:
  const std::shared_ptr<ThrottledLog> log_;
  std::mutex mutex_;
  std::string last_;
};

// A worker's commands where the server is not fixed: to the master the sentinels name, or to the
// cluster node serving each key's slot. Each server has a shard of its own that makes one attempt
// at a time; the retries, with their back-off and bounds, are made here, so that a retry can go
// elsewhere: to a new master, after a MOVED to the slot's new node, after an ASK to the node
// importing the key.
class Routed : public std::enable_shared_from_this<Routed> {
 public:
  Routed(asio::io_context& io, Options options, std::shared_ptr<Health> health, std::shared_ptr<MasterLog> masterLog)
      : io_(io),
        options_(std::move(options)),
        health_(std::move(health)),
        masterLog_(std::move(masterLog)),
        gauges_(std::make_shared<GaugeTotals>()),
        random_(std::random_device{}()) {
    shardOptions_ = options_;
    shardOptions_.maxRetries = 0;
    refreshed_.expires_at(asio::steady_timer::time_point::max());
  }

  asio::io_context& io() { return io_; }

  template <class T, class Encode, class Convert>
  asio::awaitable<Result<T>> Run(std::string_view command, std::string_view key, Encode encode, Convert convert);
  template <class T, class Encode, class Convert>
  asio::awaitable<Result<T>> RunBlocking(std::string_view command, std::string_view key, Encode encode,
                                         milliseconds replyTimeout, Convert convert);
  template <class T, class Encode, class Convert>
  asio::awaitable<std::vector<Result<T>>> RunEach(std::string_view command, const std::vector<std::string>& keys,
                                                  Encode encode, Convert convert);

  // The sentinels' word that the master is at address: commands go there from now on, and the
  // connections to the old one are closed, their commands retried at the new one. Written to the
  // service log by whoever heard the word.
  void MasterIs(const std::string& address) {
    if (closed_) return;
    if (master_ && master_->Address() == address) return;
    if (master_) {
      master_->Shutdown("redis: the master moved to " + address);
      nodes_.erase(master_->Address());
    }
    master_ = node(address);
  }

  void Shutdown() {
    closed_ = true;
    for (auto& [address, shard] : nodes_) shard->Shutdown();
    for (auto& shard : leaving_) shard->Shutdown();
    nodes_.clear();
    leaving_.clear();
    publishNodes();
  }

 private:
  // One redirect follows another at most this often in a command before it fails.
  static constexpr int kMaxRedirects = 16;
  // However often commands fail, the master or slot map is looked up again at most this often.
  static constexpr milliseconds kMinRefreshInterval{100};

  std::shared_ptr<Shard> node(const std::string& address) {
    auto& shard = nodes_[address];
    if (!shard) {
      shard = std::make_shared<Shard>(io_, shardOptions_, address, health_, gauges_,
                                      options_.topology == Topology::kSentinel);
    }
    return shard;
  }
  // A redirect's target: known already, or new while fewer than kMaxClusterNodes are known; else
  // null, as a node that names ever more addresses is not followed until the slot map has been
  // read again and the nodes outside it forgotten.
  std::shared_ptr<Shard> target(const std::string& address) {
    if (auto known = nodes_.find(address); known != nodes_.end()) return known->second;
    if (nodes_.size() >= kMaxClusterNodes) return nullptr;
    auto added = node(address);
    publishNodes();
    return added;
  }
  // Forgets the nodes that are not in the slot map just read: those with no attempt under way at
  // once, the others (kept apart, no longer used for new commands) once their attempts are over.
  void forgetOutside(const std::vector<std::string>& mapNodes);
  void publishNodes() {
    if (options_.topology == Topology::kCluster)
      metrics::SetRedisClusterNodes(static_cast<std::int64_t>(nodes_.size()));
  }

  // One command on the server of its key, retried and redirected; attemptOn(shard, asking) makes
  // one attempt there.
  template <class T, class AttemptOn>
  asio::awaitable<Result<T>> route(std::string_view key, AttemptOn attemptOn);
  asio::awaitable<Error> locate(std::string_view key, std::shared_ptr<Shard>& out);
  asio::awaitable<Error> refresh();
  asio::awaitable<void> lookUp(std::shared_ptr<Routed> self);  // self keeps it alive
  // After a failure: whether it was a redirect, now followed (askAt set for an ASK). Else, if it
  // says the server may have gone, the master or slot map is looked up again before the next use.
  bool follow(const Error& failure, std::string& askAt, int& redirects);
  asio::awaitable<void> pauseBefore(int attempt) {
    if (attempt == 0) co_return;
    metrics::RedisRetry();
    asio::steady_timer pause(io_, Backoff(random_, attempt));
    co_await pause.async_wait(kUseTuple);
  }

  asio::io_context& io_;
  const Options options_;
  Options shardOptions_;  // one attempt each
  const std::shared_ptr<Health> health_;
  const std::shared_ptr<MasterLog> masterLog_;
  const std::shared_ptr<GaugeTotals> gauges_;
  std::minstd_rand random_;
  std::unordered_map<std::string, std::shared_ptr<Shard>> nodes_;
  // With a cluster: the last slot map's masters, asked first for the next one.
  std::vector<std::string> mapNodes_;
  std::vector<std::shared_ptr<Shard>> leaving_;  // forgotten nodes with attempts still under way
  std::shared_ptr<Shard> master_;                // with sentinels
  std::vector<Shard*> slotOwner_;                // with a cluster: per slot, a shard in nodes_ or null
  std::size_t firstSentinel_ = 0;
  bool stale_ = true;  // look the master or slot map up before the next use
  bool refreshing_ = false;
  Error refreshFailure_;  // the last look-up's
  Clock::time_point refreshedAt_{};
  asio::steady_timer refreshed_{io_};  // those waiting for a look-up under way wait on this
  bool closed_ = false;
};

template <class T, class AttemptOn>
asio::awaitable<Result<T>> Routed::route(std::string_view key, AttemptOn attemptOn) {
  auto self = shared_from_this();
  Error failure;
  std::string askAt;
  int redirects = 0;
  for (int attempt = 0; attempt <= options_.maxRetries;) {
    std::shared_ptr<Shard> shard;
    if (askAt.empty()) {
      failure = co_await locate(key, shard);
    } else {
      shard = target(askAt);
    }
    if (shard) {
      Outcome<T> out = co_await attemptOn(*shard, !askAt.empty());
      if (!out.failure) co_return Result<T>(std::move(*out.value));
      failure = std::move(out.failure);
    }
    if (follow(failure, askAt, redirects)) continue;
    if (!isRetryable(failure)) break;
    co_await pauseBefore(++attempt);
  }
  co_return Result<T>::Fail(std::move(failure.text));
}

template <class T, class Encode, class Convert>
asio::awaitable<Result<T>> Routed::Run(std::string_view command, std::string_view key, Encode encode, Convert convert) {
  co_return co_await route<T>(
      key, [&](Shard& shard, bool asking) { return shard.template Attempt<T>(command, encode, convert, asking); });
}

template <class T, class Encode, class Convert>
asio::awaitable<Result<T>> Routed::RunBlocking(std::string_view command, std::string_view key, Encode encode,
                                               milliseconds replyTimeout, Convert convert) {
  co_return co_await route<T>(key, [&](Shard& shard, bool asking) {
    return shard.template AttemptBlocking<T>(command, encode, replyTimeout, convert, asking);
  });
}

template <class T, class Encode, class Convert>
asio::awaitable<std::vector<Result<T>>> Routed::RunEach(std::string_view command, const std::vector<std::string>& keys,
                                                        Encode encode, Convert convert) {
  auto self = shared_from_this();
  const std::size_t count = keys.size();
  std::vector<std::optional<Result<T>>> results(count);
  std::vector<Error> failures(count);
  std::vector<std::string> askAt(count);
  std::vector<int> redirects(count, 0);
  int attempt = 0;
  for (;;) {
    // The commands still open, grouped by the server they go to (and whether they are asked for).
    struct Group {
      std::shared_ptr<Shard> shard;
      bool asking = false;
      std::vector<std::size_t> indices;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < count; ++i) {
      if (results[i]) continue;
      std::shared_ptr<Shard> shard;
      if (askAt[i].empty()) {
        failures[i] = co_await locate(keys[i], shard);
      } else {
        shard = target(askAt[i]);
      }
      if (!shard) continue;
      const bool asking = !askAt[i].empty();
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const Group& g) { return g.shard == shard && g.asking == asking; });
      if (group == groups.end()) group = groups.insert(groups.end(), Group{shard, asking, {}});
      group->indices.push_back(i);
    }
    for (Group& group : groups) {
      std::vector<Outcome<T>> outs =
          co_await group.shard->template AttemptEach<T>(command, group.indices, encode, convert, group.asking);
      for (std::size_t k = 0; k < group.indices.size(); ++k) {
        const std::size_t i = group.indices[k];
        if (!outs[k].failure) {
          results[i].emplace(std::move(*outs[k].value));
        } else {
          failures[i] = std::move(outs[k].failure);
        }
      }
    }
    // A redirect is followed at once; any other failure worth a retry waits for the next round.
    bool redirected = false;
    bool retry = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (results[i]) continue;
      if (follow(failures[i], askAt[i], redirects[i])) {
        redirected = true;
      } else if (isRetryable(failures[i]) && attempt < options_.maxRetries) {
        retry = true;
      } else {
        results[i].emplace(Result<T>::Fail(failures[i].text));
      }
    }
    if (retry && !redirected) co_await pauseBefore(++attempt);
    if (!retry && !redirected) break;
  }
  co_return collect(results, failures);
}

asio::awaitable<Error> Routed::locate(std::string_view key, std::shared_ptr<Shard>& out) {
  if (closed_) co_return Error{Failure::kNetwork, "redis: client closed"};
  // A failed look-up leaves the last known master or map in use, if there is one.
  Error failure;
  if (stale_) failure = co_await refresh();
  if (options_.topology == Topology::kSentinel) {
    if (!master_) co_return failure ? failure : Error{Failure::kNetwork, "redis: the master is not known yet"};
    out = master_;
  } else if (slotOwner_.empty()) {
    co_return failure ? failure : Error{Failure::kNetwork, "redis: the slot map is not known yet"};
  } else if (Shard* owner = slotOwner_[KeySlot(key)]) {
    out = owner->shared_from_this();
  } else {
    co_return Error{Failure::kServer, "CLUSTERDOWN Hash slot not served"};
  }
  co_return Error{};
}

// Looks the master or the slot map up again, unless that was done a moment ago; commands arriving
// meanwhile wait for the same look-up. The look-up runs as a task of its own, so that a caller
// that goes (its client hung up) cuts only its own wait short.
asio::awaitable<Error> Routed::refresh() {
  if (!refreshing_) {
    if (Clock::now() - refreshedAt_ < kMinRefreshInterval) co_return refreshFailure_;
    refreshing_ = true;
    asio::co_spawn(io_, lookUp(shared_from_this()), asio::detached);
  }
  co_await refreshed_.async_wait(kUseTuple);
  co_return refreshFailure_;
}

asio::awaitable<void> Routed::lookUp(std::shared_ptr<Routed>) {
  struct Done {
    Routed& routed;
    ~Done() {
      routed.refreshing_ = false;
      routed.refreshedAt_ = Clock::now();
      routed.refreshed_.expires_at(asio::steady_timer::time_point::max());  // wakes the waiters
    }
  } done{*this};
  if (options_.topology == Topology::kSentinel) {
    Result<std::string> address = co_await AskSentinels(io_, options_, firstSentinel_);
    if (!address) {
      refreshFailure_ = Error{Failure::kNetwork, address.error()};
      health_->Failed(refreshFailure_);
      co_return;
    }
    if (!closed_) {
      masterLog_->Seen(options_.sentinelMaster, address.value());
      MasterIs(address.value());
    }
  } else {
    // The last map's masters first, then the seeds: not the targets of redirects, which a node
    // may name at will, nor nodes the map no longer holds, each of which may cost a timeout.
    std::vector<std::string> asked = mapNodes_;
    for (const std::string& seed : options_.clusterSeeds) {
      if (std::find(asked.begin(), asked.end(), seed) == asked.end()) asked.push_back(seed);
    }
    Result<SlotMap> map = co_await ReadSlotMap(io_, asked, options_);
    if (!map) {
      refreshFailure_ = Error{Failure::kNetwork, map.error()};
      health_->Failed(refreshFailure_);
      co_return;
    }
    if (closed_) co_return;
    std::vector<Shard*> owners;
    for (const std::string& address : map.value().nodes) owners.push_back(node(address).get());
    slotOwner_.assign(kSlotCount, nullptr);
    for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
      if (const auto owner = map.value().owner[slot]; owner >= 0) slotOwner_[slot] = owners[owner];
    }
    // Nothing points at the others now.
    mapNodes_ = std::move(map.value().nodes);
    forgetOutside(mapNodes_);
  }
  stale_ = false;
  refreshFailure_ = Error{};
}

void Routed::forgetOutside(const std::vector<std::string>& mapNodes) {
  const std::unordered_set<std::string_view> inMap(mapNodes.begin(), mapNodes.end());
  std::erase_if(leaving_, [](const std::shared_ptr<Shard>& shard) {
    if (shard->Busy()) return false;
    shard->Shutdown();
    return true;
  });
  for (auto at = nodes_.begin(); at != nodes_.end();) {
    if (inMap.contains(at->first)) {
      ++at;
      continue;
    }
    if (at->second->Busy()) {
      leaving_.push_back(std::move(at->second));
    } else {
      at->second->Shutdown();
    }
    at = nodes_.erase(at);
  }
  publishNodes();
}

bool Routed::follow(const Error& failure, std::string& askAt, int& redirects) {
  askAt.clear();
  if (failure.kind == Failure::kNone) return false;
  if (auto redirect = ParseRedirect(failure); redirect && options_.topology == Topology::kCluster) {
    if (++redirects > kMaxRedirects) return false;
    const std::shared_ptr<Shard> to = target(redirect->address);
    if (!to) {
      // As many nodes known as there may be: the command fails with the redirect, and the map is
      // read again, which forgets the nodes outside it.
      stale_ = true;
      return false;
    }
    if (redirect->moved) {
      if (slotOwner_.empty()) slotOwner_.assign(kSlotCount, nullptr);
      slotOwner_[redirect->slot] = to.get();
      // Other slots may have moved with it.
      stale_ = true;
    } else {
      askAt = redirect->address;
    }
    return true;
  }
  if (isOutage(failure) || isRetryable(failure)) stale_ = true;
  return false;
}

struct Client::Impl {
  // One of the two, per worker: shards for one server, or routed commands.
  std::vector<std::shared_ptr<Shard>> shards;
  std::vector<std::shared_ptr<Routed>> routed;
  std::shared_ptr<SwitchWatch> watch;
  std::vector<std::shared_ptr<ThrottledLog>> logs;

  // The calling worker's index, or -1 when the caller runs on no worker of this client.
  std::ptrdiff_t CurrentWorker(const asio::any_io_executor& executor) {
    const std::size_t index = Workers::CurrentIndex();
    const std::size_t count = shards.empty() ? routed.size() : shards.size();
    if (index >= count) return -1;
    asio::io_context& io = shards.empty() ? routed[index]->io() : shards[index]->io();
    const auto* worker = executor.target<asio::io_context::executor_type>();
    if (!worker || &worker->context() != &io) return -1;
    return static_cast<std::ptrdiff_t>(index);
  }

  // Runs a command on the key where this client's Redis keeps it.
  template <class T, class Encode, class Convert>
  asio::awaitable<Result<T>> Run(std::string_view command, std::string_view key, Encode encode, Convert convert) {
    const std::ptrdiff_t worker = CurrentWorker(co_await asio::this_coro::executor);
    if (worker < 0) co_return Result<T>::Fail(std::string(kWrongThreadText));
    if (!shards.empty()) co_return co_await shards[worker]->template Run<T>(command, encode, convert);
    co_return co_await routed[worker]->template Run<T>(command, key, encode, convert);
  }
  template <class T, class Encode, class Convert>
  asio::awaitable<Result<T>> RunBlocking(std::string_view command, std::string_view key, Encode encode,
                                         milliseconds replyTimeout, Convert convert) {
    const std::ptrdiff_t worker = CurrentWorker(co_await asio::this_coro::executor);
    if (worker < 0) co_return Result<T>::Fail(std::string(kWrongThreadText));
    if (!shards.empty()) {
      co_return co_await shards[worker]->template RunBlocking<T>(command, encode, replyTimeout, convert);
    }
    co_return co_await routed[worker]->template RunBlocking<T>(command, key, encode, replyTimeout, convert);
  }
  template <class T, class Encode, class Convert>
  asio::awaitable<std::vector<Result<T>>> RunEach(std::string_view command, const std::vector<std::string>& keys,
                                                  Encode encode, Convert convert) {
    const std::ptrdiff_t worker = CurrentWorker(co_await asio::this_coro::executor);
    if (worker < 0) co_return std::vector<Result<T>>(keys.size(), Result<T>::Fail(std::string(kWrongThreadText)));
    if (!shards.empty()) co_return co_await shards[worker]->template RunEach<T>(command, keys.size(), encode, convert);
    co_return co_await routed[worker]->template RunEach<T>(command, keys, encode, convert);
  }
};

Client::Client(Workers& workers, Options options) : impl_(std::make_unique<Impl>()) {
  if (options.poolSizePerShard == 0) options.poolSizePerShard = 1;
  impl_->logs.push_back(std::make_shared<ThrottledLog>(workers.at(0), kConnectionLinesAtOnce));
  auto health = std::make_shared<Health>(impl_->logs.back());
  if (options.topology == Topology::kServer) {
    for (std::size_t i = 0; i < workers.size(); ++i) {
      impl_->shards.push_back(
          std::make_shared<Shard>(workers.at(i), options, options.address, health, std::make_shared<GaugeTotals>()));
    }
    return;
  }
  impl_->logs.push_back(std::make_shared<ThrottledLog>(workers.at(0), kMasterLinesAtOnce));
  auto masterLog = std::make_shared<MasterLog>(impl_->logs.back());
  for (std::size_t i = 0; i < workers.size(); ++i) {
    impl_->routed.push_back(std::make_shared<Routed>(workers.at(i), options, health, masterLog));
  }
  if (options.topology == Topology::kSentinel && !options.sentinels.empty() && workers.size() > 0) {
    // One sentinel connection for the process tells every worker of a move. The move is written
    // here, once and in the order of the announcements: the workers, each at its own pace, would
    // write a lagging one's old news again as a move back.
    impl_->watch = std::make_shared<SwitchWatch>(
        workers.at(0), options,
        [routed = impl_->routed, masterLog, name = options.sentinelMaster](const std::string& address) {
          masterLog->Seen(name, address);
          for (const auto& r : routed) asio::post(r->io(), [r, address] { r->MasterIs(address); });
        });
    impl_->watch->Start();
  }
}

// Must run before the Workers go: each shard's shutdown is posted to its own worker's thread, and
// commands still in flight keep their shard alive until they finish.
Client::~Client() {
  for (auto& shard : impl_->shards) {
    asio::post(shard->io(), [shard] { shard->Shutdown(); });
  }
  for (auto& routed : impl_->routed) {
    asio::post(routed->io(), [routed] { routed->Shutdown(); });
  }
  if (impl_->watch) {
    asio::post(impl_->routed[0]->io(), [watch = impl_->watch] { watch->Stop(); });
  }
  for (auto& log : impl_->logs) log->Close();
}

void Client::FlushServiceLog() {
  for (auto& log : impl_->logs) log->Flush();
}

namespace {

std::string_view digitsOf(char (&buffer)[16], int value) {
  const auto end = std::to_chars(buffer, buffer + sizeof(buffer), value).ptr;
  return std::string_view(buffer, static_cast<std::size_t>(end - buffer));
}

}  // namespace

asio::awaitable<Result<std::string>> Client::RPopLPush(std::string_view source, std::string_view destination) {
  co_return co_await impl_->Run<std::string>(
      "RPOPLPUSH", source,
      [&](std::string& out) {
        resp::AppendCommand(out, {"rpoplpush", source, destination});
      },
      [](resp::Reply& reply) { return resp::TakeString(reply); });
}

asio::awaitable<Result<std::string>> Client::BRPopLPush(std::string_view source, std::string_view destination,
                                                        int timeoutSeconds) {
  char digits[16];
  const std::string_view timeout = digitsOf(digits, timeoutSeconds);
  const auto replyTimeout =
      std::chrono::duration_cast<milliseconds>(std::chrono::seconds(timeoutSeconds) + kBlockingReplyMargin);
  co_return co_await impl_->RunBlocking<std::string>(
      "BRPOPLPUSH", source,
      [&](std::string& out) {
        resp::AppendCommand(out, {"brpoplpush", source, destination, timeout});
      },
      replyTimeout, [](resp::Reply& reply) { return resp::TakeString(reply); });
}

asio::awaitable<Result<FieldValues>> Client::HGetAll(std::string_view key) {
  co_return co_await impl_->Run<FieldValues>(
      "HGETALL", key,
      [&](std::string& out) {
        resp::AppendCommand(out, {"hgetall", key});
      },
      [](resp::Reply& reply) { return resp::TakeFieldValues(reply); });
}

asio::awaitable<std::vector<Result<FieldValues>>> Client::HGetAll(const std::vector<std::string>& keys) {
  co_return co_await impl_->RunEach<FieldValues>(
      "HGETALL", keys,
      [&](std::size_t i, std::string& out) {
        resp::AppendCommand(out, {"hgetall", keys[i]});
      },
      [](resp::Reply& reply) { return resp::TakeFieldValues(reply); });
}

}  // namespace redis
