// Where a worker's commands go: the one server, the master the sentinels name, or the cluster node
// of a key's slot; following the redirects.
#include "redis/routing.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <unordered_set>

#include "metrics/metrics.h"
#include "redis/key_slot.h"
#include "redis/topology.h"

namespace redis {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

Routed::Routed(asio::io_context& io, Options options, std::shared_ptr<Health> health,
               std::shared_ptr<MasterLog> masterLog)
    : io_(io),
      options_(std::move(options)),
      health_(std::move(health)),
      masterLog_(std::move(masterLog)),
      gauges_(std::make_shared<GaugeTotals>()),
      random_(std::random_device{}()) {
  shardOptions_ = options_;
  shardOptions_.maxRetries = 0;
  refreshed_.expires_at(asio::steady_timer::time_point::max());
  if (options_.topology == Topology::kServer) server_ = node(options_.address);
}

void Routed::MasterIs(const std::string& address) {
  if (closed_) return;
  if (master_ && master_->Address() == address) return;
  if (master_) {
    master_->Shutdown("redis: the master moved to " + address);
    nodes_.erase(master_->Address());
  }
  master_ = node(address);
}

void Routed::Shutdown() {
  closed_ = true;
  for (auto& [address, shard] : nodes_) shard->Shutdown();
  for (auto& shard : leaving_) shard->Shutdown();
  nodes_.clear();
  leaving_.clear();
  publishNodes();
}

std::shared_ptr<Shard> Routed::node(const std::string& address) {
  auto& shard = nodes_[address];
  if (!shard) {
    shard = std::make_shared<Shard>(io_, shardOptions_, address, health_, gauges_,
                                    options_.topology == Topology::kSentinel);
  }
  return shard;
}

std::shared_ptr<Shard> Routed::target(const std::string& address) {
  if (auto known = nodes_.find(address); known != nodes_.end()) return known->second;
  if (nodes_.size() >= kMaxClusterNodes) return nullptr;
  auto added = node(address);
  publishNodes();
  return added;
}

void Routed::publishNodes() {
  if (options_.topology == Topology::kCluster) metrics::SetRedisClusterNodes(static_cast<std::int64_t>(nodes_.size()));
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
  if (auto redirect = options_.topology == Topology::kCluster ? RedirectToFollow(failure, redirects) : std::nullopt) {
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
  if (IsOutage(failure) || IsRetryable(failure)) stale_ = true;
  return false;
}
}  // namespace redis
