// A worker's commands and their retries, in every mode: to the one server, to the master the
// sentinels name (located again when it may have moved), or to the cluster node serving a key's
// slot (the slot map read again, MOVED and ASK followed).
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "redis/attempt.h"
#include "redis/health.h"
#include "redis/options.h"
#include "redis/shard.h"

namespace redis {

// A worker's commands: to the one server, to the master the sentinels name, or to the cluster node
// serving each key's slot. Each server has a shard of its own that makes one attempt at a time; the
// retries, with their back-off and bounds, are made here, so that a retry can go elsewhere: to a
// new master, after a MOVED to the slot's new node, after an ASK to the node importing the key.
// With one server there is nothing to look up: every attempt goes to its shard.
class Routed : public std::enable_shared_from_this<Routed> {
 public:
  Routed(boost::asio::io_context& io, Options options, std::shared_ptr<Health> health,
         std::shared_ptr<MasterLog> masterLog);

  boost::asio::io_context& io() { return io_; }

  template <class T, class Encode, class Convert>
  boost::asio::awaitable<Result<T>> Run(std::string_view command, std::string_view key, Encode encode, Convert convert);
  template <class T, class Encode, class Convert>
  boost::asio::awaitable<Result<T>> RunBlocking(std::string_view command, std::string_view key, Encode encode,
                                                std::chrono::milliseconds replyTimeout, Convert convert);
  template <class T, class Encode, class Convert>
  boost::asio::awaitable<std::vector<Result<T>>> RunEach(std::string_view command, const std::vector<std::string>& keys,
                                                         Encode encode, Convert convert);

  // The sentinels' word that the master is at address: commands go there from now on, and the
  // connections to the old one are closed, their commands retried at the new one. Written to the
  // service log by whoever heard the word.
  void MasterIs(const std::string& address);

  void Shutdown();

 private:
  // However often commands fail, the master or slot map is looked up again at most this often.
  static constexpr std::chrono::milliseconds kMinRefreshInterval{100};

  std::shared_ptr<Shard> node(const std::string& address);
  // A redirect's target: known already, or new while fewer than kMaxClusterNodes are known; else
  // null, as a node that names ever more addresses is not followed until the slot map has been
  // read again and the nodes outside it forgotten.
  std::shared_ptr<Shard> target(const std::string& address);
  // Forgets the nodes that are not in the slot map just read: those with no attempt under way at
  // once, the others (kept apart, no longer used for new commands) once their attempts are over.
  void forgetOutside(const std::vector<std::string>& mapNodes);
  void publishNodes();

  // One command on the server of its key, retried and redirected; attemptOn(shard, asking) makes
  // one attempt there.
  template <class T, class AttemptOn>
  boost::asio::awaitable<Result<T>> route(std::string_view key, AttemptOn attemptOn);
  boost::asio::awaitable<Error> locate(std::string_view key, std::shared_ptr<Shard>& out);
  boost::asio::awaitable<Error> refresh();
  boost::asio::awaitable<void> lookUp(std::shared_ptr<Routed> self);  // self keeps it alive
  // After a failure: whether it was a redirect, now followed (askAt set for an ASK). Else, if it
  // says the server may have gone, the master or slot map is looked up again before the next use.
  bool follow(const Error& failure, std::string& askAt, int& redirects);

  boost::asio::io_context& io_;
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
  std::shared_ptr<Shard> server_;                // with one server: its shard, kept after Shutdown
  std::shared_ptr<Shard> master_;                // with sentinels
  std::vector<Shard*> slotOwner_;                // with a cluster: per slot, a shard in nodes_ or null
  std::size_t firstSentinel_ = 0;
  bool stale_ = true;  // look the master or slot map up before the next use
  bool refreshing_ = false;
  Error refreshFailure_;  // the last look-up's
  std::chrono::steady_clock::time_point refreshedAt_{};
  boost::asio::steady_timer refreshed_{io_};  // those waiting for a look-up under way wait on this
  bool closed_ = false;
};

template <class T, class AttemptOn>
boost::asio::awaitable<Result<T>> Routed::route(std::string_view key, AttemptOn attemptOn) {
  auto self = shared_from_this();
  Error failure;
  std::string askAt;
  int redirects = 0;
  for (int attempt = 0;;) {
    std::shared_ptr<Shard> shard;
    if (server_) {
      shard = server_;
    } else if (askAt.empty()) {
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
    // A pause only before an attempt that will be made.
    if (!IsRetryable(failure) || attempt >= options_.maxRetries) break;
    co_await PauseBefore(io_, random_, ++attempt);
  }
  co_return Result<T>::Fail(std::move(failure.text));
}

// Not coroutines, which would add a frame per command: the attempts' encode and convert live in
// route's frame, in its argument.
template <class T, class Encode, class Convert>
boost::asio::awaitable<Result<T>> Routed::Run(std::string_view command, std::string_view key, Encode encode,
                                              Convert convert) {
  return route<T>(
      key, [command, encode = std::move(encode), convert = std::move(convert)](Shard& shard, bool asking) mutable {
        return shard.template Attempt<T>(command, encode, convert, asking);
      });
}

template <class T, class Encode, class Convert>
boost::asio::awaitable<Result<T>> Routed::RunBlocking(std::string_view command, std::string_view key, Encode encode,
                                                      std::chrono::milliseconds replyTimeout, Convert convert) {
  return route<T>(key, [command, encode = std::move(encode), replyTimeout, convert = std::move(convert)](
                           Shard& shard, bool asking) mutable {
    return shard.template AttemptBlocking<T>(command, encode, replyTimeout, convert, asking);
  });
}

template <class T, class Encode, class Convert>
boost::asio::awaitable<std::vector<Result<T>>> Routed::RunEach(std::string_view command,
                                                               const std::vector<std::string>& keys, Encode encode,
                                                               Convert convert) {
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
      if (server_) {
        shard = server_;
      } else if (askAt[i].empty()) {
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
      } else if (IsRetryable(failures[i]) && attempt < options_.maxRetries) {
        retry = true;
      } else {
        results[i].emplace(Result<T>::Fail(failures[i].text));
      }
    }
    if (retry && !redirected) co_await PauseBefore(io_, random_, ++attempt);
    if (!retry && !redirected) break;
  }
  co_return Collect(results, failures);
}

}  // namespace redis
