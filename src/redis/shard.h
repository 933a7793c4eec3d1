// The connections of one worker to one server: a pipelined connection shared by the worker's
// commands, a small pool of connections of their own for blocking commands, the reaping of idle
// ones, the failing-connect state with its background probe, and the connection gauges.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "redis/attempt.h"
#include "redis/connection.h"
#include "redis/health.h"
#include "redis/options.h"
#include "redis/pipeline.h"
#include "redis/resp.h"

namespace redis {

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
  Shard(boost::asio::io_context& io, Options options, std::string address, std::shared_ptr<Health> health,
        std::shared_ptr<GaugeTotals> gauges, bool checkMaster = false);

  boost::asio::io_context& io() { return io_; }
  const std::string& Address() const { return addressText_; }
  // Whether an attempt is under way here: one that has begun and not yet returned.
  bool Busy() const { return attempts_ > 0; }

  // One attempt of a command, no retry: the caller chooses whether and where a retry goes. Attempt
  // runs it on a shared pipelined connection: encode appends it to the connection's queue (it may
  // run once per attempt), convert turns a reply that is neither an error nor nil into the result,
  // on the connection's reader. AttemptEach runs commands together on one shared connection,
  // encode(i, out) appending the i-th, each with its own outcome. AttemptBlocking runs a blocking
  // command on a connection of its own, taken from the blocking pool. With asking, each command
  // goes after an ASKING (a cluster node importing the key's slot).
  template <class T, class Encode, class Convert>
  boost::asio::awaitable<Outcome<T>> Attempt(std::string_view command, Encode& encode, Convert& convert, bool asking);
  template <class T, class Encode, class Convert>
  boost::asio::awaitable<std::vector<Outcome<T>>> AttemptEach(std::string_view command,
                                                              const std::vector<std::size_t>& indices, Encode& encode,
                                                              Convert& convert, bool asking);
  template <class T, class Encode, class Convert>
  boost::asio::awaitable<Outcome<T>> AttemptBlocking(std::string_view command, Encode& encode,
                                                     std::chrono::milliseconds replyTimeout, Convert& convert,
                                                     bool asking);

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
  static constexpr std::string_view kAbandonedText = "redis: command abandoned, its caller has gone";

  // A command's call that keeps the value convert makes of its reply.
  template <class T, class Convert>
  class ValueCall final : public Call {
   public:
    ValueCall(boost::asio::io_context& io, Convert& convert, resp::ReplyTypes replies)
        : Call(io, replies), convert_(convert) {}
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

  static void appendAsking(std::string& out) { resp::AppendCommand(out, {"asking"}); }

  // The replies each command can give besides an error: anything else means the connection's
  // replies have shifted against its commands.
  static constexpr resp::ReplyTypes kAskingReplies{resp::ReplyType::kStatus};
  static resp::ReplyTypes replyTypes(std::string_view command) {
    if (command == "RPOPLPUSH" || command == "BRPOPLPUSH") return {resp::ReplyType::kString, resp::ReplyType::kNil};
    if (command == "HGETALL") return {resp::ReplyType::kArray};
    return resp::ReplyTypes::Any();
  }

  // Reads whose one reply serves every caller that asked for the very same before it was sent.
  static bool isSharedRead(std::string_view command) { return command == "HGETALL"; }

  // Queues a command on a pipeline: after ASKING when asking, shared when it is such a read.
  template <class Encode>
  static void submit(boost::asio::io_context& io, Pipeline& pipeline, Call& call, std::string_view command,
                     Encode&& encode, bool asking) {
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

  // A command waiting for a connection; whoever frees one hands it straight to the first waiter.
  struct Waiter {
    Waiter(boost::asio::io_context& io, std::chrono::milliseconds timeout, std::deque<Waiter*>& queue)
        : timer(io, timeout), queue(queue) {
      queue.push_back(this);
    }
    // Also reached when a suspended command is destroyed with its io_context.
    ~Waiter() {
      if (!granted) std::erase(queue, this);
    }
    boost::asio::steady_timer timer;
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

  void noteOutcome(std::string_view command, const Error& failure);
  void publishGauges();
  boost::asio::awaitable<Error> sharedPipeline(std::shared_ptr<Pipeline>& out);
  boost::asio::awaitable<Error> connect(PipelineSlot& slot);
  boost::asio::awaitable<Error> waitTurn();
  void releaseTurn();
  boost::asio::awaitable<Error> open(std::unique_ptr<Connection>& connection);
  boost::asio::awaitable<Error> lease(std::unique_ptr<Connection>& connection);
  void release(std::unique_ptr<Connection> connection, bool keep);
  void noteConnectFailure(const std::string& text);
  void startReaping();
  boost::asio::awaitable<void> reapIdle();
  boost::asio::awaitable<void> probeConnect();

  boost::asio::io_context& io_;
  // Copies, so that commands still in flight when the client goes need nothing else of it.
  const Options options_;
  const std::string addressText_;
  const redis::Address address_;
  const std::shared_ptr<Health> health_;
  const std::shared_ptr<GaugeTotals> gauges_;
  const bool checkMaster_;
  GaugeTotals published_;     // this shard's share of gauges_, as last published
  std::size_t attempts_ = 0;  // under way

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
  boost::asio::steady_timer reapTimer_{io_};
  boost::asio::steady_timer probeTimer_{io_};
};

template <class T, class Encode, class Convert>
boost::asio::awaitable<Outcome<T>> Shard::Attempt(std::string_view command, Encode& encode, Convert& convert,
                                                  bool asking) {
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
boost::asio::awaitable<std::vector<Outcome<T>>> Shard::AttemptEach(std::string_view command,
                                                                   const std::vector<std::size_t>& indices,
                                                                   Encode& encode, Convert& convert, bool asking) {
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
boost::asio::awaitable<Outcome<T>> Shard::AttemptBlocking(std::string_view command, Encode& encode,
                                                          std::chrono::milliseconds replyTimeout, Convert& convert,
                                                          bool asking) {
  auto self = shared_from_this();
  InFlight inFlight(attempts_);
  Outcome<T> out;
  Error& failure = out.failure;
  if (IsCancelled(co_await boost::asio::this_coro::cancellation_state)) {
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
    leased.Keep(KeepsConnection(failure));
  }
  if (IsCancelled(co_await boost::asio::this_coro::cancellation_state)) {
    failure = Error{Failure::kAbandoned, std::string(kAbandonedText)};
    co_return out;
  }
  noteOutcome(command, failure);
  co_return out;
}

}  // namespace redis
