// Finding where commands go beyond one server: the master that the sentinels name (and its moves,
// as they announce them), the slot map of a Redis Cluster, and the redirects a cluster node answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "redis/connection.h"
#include "redis/options.h"

namespace redis {

// Asks the sentinels in turn, starting at first, for the address of options.sentinelMaster;
// first becomes the one that answered. Fails with every sentinel's failure, one after another.
boost::asio::awaitable<Result<std::string>> AskSentinels(boost::asio::io_context& io, const Options& options,
                                                         std::size_t& first);

// Asks a connected, handshaken connection's server for its ROLE: a failure unless it is a master,
// so that a command never goes to a replica that the sentinels have not yet caught up with.
boost::asio::awaitable<Error> CheckMaster(Connection& connection, std::string_view address, const Options& options);

// The most masters a slot map may name, and the most cluster nodes a worker knows at once: Redis
// Cluster is built for up to 1000 nodes, and each node known costs its connections and a look-up
// candidate, so a node that names ever more addresses is not followed past this.
inline constexpr std::size_t kMaxClusterNodes = 1000;

// The masters of a Redis Cluster and which of them serves each slot.
struct SlotMap {
  std::vector<std::string> nodes;   // "host:port" of each master, at most kMaxClusterNodes
  std::vector<std::int16_t> owner;  // per slot: an index into nodes, or -1 when no node serves it
};
static_assert(kMaxClusterNodes <= 32767, "a node's index in SlotMap::owner is 16-bit");

// Reads the slot map (CLUSTER SLOTS) from the first of nodes that answers.
boost::asio::awaitable<Result<SlotMap>> ReadSlotMap(boost::asio::io_context& io, const std::vector<std::string>& nodes,
                                                    const Options& options);
// The slot map in a CLUSTER SLOTS reply from the node at address (whose host stands in for an
// empty one in the reply). Read in time linear in the reply's size; refused when it holds more
// ranges than there are slots, names more than kMaxClusterNodes masters, or gives a slot to two
// ranges, none of which a sound node answers.
Result<SlotMap> ParseSlotMap(const resp::Reply& reply, std::string_view address);

// A cluster node's answer that the key's slot is elsewhere: for good (MOVED) or, while the slot
// migrates, for this key only (ASK).
struct Redirect {
  bool moved = false;
  std::uint16_t slot = 0;
  std::string address;
};
std::optional<Redirect> ParseRedirect(const Error& failure);

// A command follows at most this many MOVED or ASK replies before it ends with the last one.
inline constexpr int kMaxRedirects = 16;
// The redirect in failure that a command may still follow, counted in redirects (those it has
// followed); none when failure is no redirect or kMaxRedirects have been followed already.
std::optional<Redirect> RedirectToFollow(const Error& failure, int& redirects);

// Listens on one sentinel at a time for +switch-master of the master, and before each subscription
// asks for its address, so that a move made while no sentinel was heard is caught too. Tells
// onMaster the address each time; runs on io until Stop.
class SwitchWatch : public std::enable_shared_from_this<SwitchWatch> {
 public:
  SwitchWatch(boost::asio::io_context& io, Options options, std::function<void(const std::string&)> onMaster);
  void Start();
  // Must be called on io's thread.
  void Stop();

 private:
  boost::asio::awaitable<void> run(std::shared_ptr<SwitchWatch> self);
  boost::asio::awaitable<Error> listen(const std::string& sentinel);

  boost::asio::io_context& io_;
  const Options options_;
  const std::function<void(const std::string&)> onMaster_;
  std::unique_ptr<Connection> connection_;
  boost::asio::steady_timer pause_;
  bool stopped_ = false;
};

}  // namespace redis
