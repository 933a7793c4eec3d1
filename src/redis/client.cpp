// The Redis client: one router per worker, for one server, the master the sentinels name or a Redis
// Cluster; the process-wide health and master log they share.
#include "redis/client.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstddef>

#include "redis/health.h"
#include "redis/resp.h"
#include "redis/routing.h"
#include "redis/topology.h"

namespace redis {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// A blocking command's reply may take its own timeout plus this long.
constexpr std::chrono::seconds kBlockingReplyMargin{10};

constexpr std::string_view kWrongThreadText = "redis: command issued outside the client's workers";

}  // namespace

struct Client::Impl {
  std::vector<std::shared_ptr<Routed>> routed;  // per worker
  std::shared_ptr<SwitchWatch> watch;
  std::vector<std::shared_ptr<ThrottledLog>> logs;

  // The calling worker's index, or -1 when the caller runs on no worker of this client.
  std::ptrdiff_t CurrentWorker(const asio::any_io_executor& executor) {
    const std::size_t index = Workers::CurrentIndex();
    if (index >= routed.size()) return -1;
    asio::io_context& io = routed[index]->io();
    const auto* worker = executor.target<asio::io_context::executor_type>();
    if (!worker || &worker->context() != &io) return -1;
    return static_cast<std::ptrdiff_t>(index);
  }

  // Runs a command on the key where this client's Redis keeps it.
  template <class T, class Encode, class Convert>
  asio::awaitable<Result<T>> Run(std::string_view command, std::string_view key, Encode encode, Convert convert) {
    const std::ptrdiff_t worker = CurrentWorker(co_await asio::this_coro::executor);
    if (worker < 0) co_return Result<T>::Fail(std::string(kWrongThreadText));
    co_return co_await routed[worker]->template Run<T>(command, key, encode, convert);
  }
  template <class T, class Encode, class Convert>
  asio::awaitable<Result<T>> RunBlocking(std::string_view command, std::string_view key, Encode encode,
                                         milliseconds replyTimeout, Convert convert) {
    const std::ptrdiff_t worker = CurrentWorker(co_await asio::this_coro::executor);
    if (worker < 0) co_return Result<T>::Fail(std::string(kWrongThreadText));
    co_return co_await routed[worker]->template RunBlocking<T>(command, key, encode, replyTimeout, convert);
  }
  template <class T, class Encode, class Convert>
  asio::awaitable<std::vector<Result<T>>> RunEach(std::string_view command, const std::vector<std::string>& keys,
                                                  Encode encode, Convert convert) {
    const std::ptrdiff_t worker = CurrentWorker(co_await asio::this_coro::executor);
    if (worker < 0) co_return std::vector<Result<T>>(keys.size(), Result<T>::Fail(std::string(kWrongThreadText)));
    co_return co_await routed[worker]->template RunEach<T>(command, keys, encode, convert);
  }
};

Client::Client(Workers& workers, Options options) : impl_(std::make_unique<Impl>()) {
  if (options.poolSizePerShard == 0) options.poolSizePerShard = 1;
  impl_->logs.push_back(std::make_shared<ThrottledLog>(workers.at(0), kConnectionLinesAtOnce));
  auto health = std::make_shared<Health>(impl_->logs.back());
  // With one server no master is looked up, so none is logged.
  std::shared_ptr<MasterLog> masterLog;
  if (options.topology != Topology::kServer) {
    impl_->logs.push_back(std::make_shared<ThrottledLog>(workers.at(0), kMasterLinesAtOnce));
    masterLog = std::make_shared<MasterLog>(impl_->logs.back());
  }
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

// Must run before the Workers go: each router's shutdown is posted to its own worker's thread, and
// commands still in flight keep their shards alive until they finish.
Client::~Client() {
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
