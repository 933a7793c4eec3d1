// Finding where commands go beyond one server: the master that the sentinels name (and its moves,
// as they announce them), the slot map of a Redis Cluster, and the redirects a cluster node answers.
#include "redis/topology.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <unordered_map>

#include "base/host_port.h"
#include "base/service_log.h"
#include "redis/key_slot.h"

namespace redis {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// Lookups open a short-lived connection per node, send one command through ask and try the next
// node on failure, collecting each node's reason so that the final error names them all.
// ReadSlotMap turns the reply into a slot-to-master table, while ParseRedirect works on the text
// of an error a node has already returned. CheckMaster instead uses a connection its caller has
// already opened. SwitchWatch is the long-running part: one coroutine moves from sentinel to
// sentinel and reports addresses through a callback, sharing its connection, timer and stop flag
// with Stop.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A sentinel or seed node that does not accept a connection within this, or answer within it, is
// passed over for the next.
constexpr milliseconds kLookupTimeout{1000};
// The pause before the watch tries the next sentinel after losing one.
constexpr std::chrono::seconds kWatchRetryPause{1};

// The cap only shortens: a configured 3000 ms becomes 1000 ms, while 200 ms stays 200 ms.
milliseconds lookupTimeout(milliseconds configured) { return std::min(configured, kLookupTimeout); }

// Connects to address, shakes hands, sends one command and reads its reply into the connection.
// command: its bytes, as AppendCommand writes them.
asio::awaitable<Error> ask(Connection& connection, std::string_view address, std::string_view password,
                           const std::string& command, const Options& options) {
  // The parameters are references held across suspensions, so callers must co_await the call in
  // the same expression that creates any temporary, as they do with the query strings.
  const milliseconds write = lookupTimeout(options.writeTimeout);
  const milliseconds read = lookupTimeout(options.readTimeout);
  Error failure =
      co_await connection.Connect(ParseAddress(address), lookupTimeout(options.connectTimeout), options.keepAlive);
  if (!failure) failure = co_await connection.Handshake(password, 0, write, read);
  if (!failure) {
    connection.Out() = command;
    failure = co_await connection.RoundTrip(write, read);
  }
  // An error reply is a successful round trip, so it is turned into a failure here; callers then
  // have a single result to test before they parse the reply.
  if (!failure && connection.Reply().type == resp::ReplyType::kError) {
    failure = Error{Failure::kServer, connection.Reply().str};
  }
  co_return failure;
}

std::string masterQuery(const Options& options) {
  std::string out;
  resp::AppendCommand(out, {"sentinel", "get-master-addr-by-name", options.sentinelMaster});
  return out;
}

std::string slotsQuery() {
  std::string out;
  resp::AppendCommand(out, {"cluster", "slots"});
  return out;
}

// The master's address in a reply to SENTINEL get-master-addr-by-name.
Result<std::string> masterAddress(const resp::Reply& reply, std::string_view name) {
  // Nil is told apart from a malformed reply because it has its own meaning: the sentinel is
  // working but does not know this name.
  if (reply.type == resp::ReplyType::kNil) {
    return Result<std::string>::Fail("the sentinel monitors no master named \"" + std::string(name) + "\"");
  }
  if (reply.type != resp::ReplyType::kArray || reply.elements.size() != 2 ||
      reply.elements[0].type != resp::ReplyType::kString || reply.elements[1].type != resp::ReplyType::kString) {
    return Result<std::string>::Fail("unexpected reply " + resp::HeaderLine(reply));
  }
  return JoinHostPort(reply.elements[0].str, reply.elements[1].str);
}

// Accepts both bulk and simple strings, for fields whose encoding should not matter.
bool isText(const resp::Reply& reply) {
  return reply.type == resp::ReplyType::kString || reply.type == resp::ReplyType::kStatus;
}

}  // namespace

asio::awaitable<Result<std::string>> AskSentinels(asio::io_context& io, const Options& options, std::size_t& first) {
  std::string failures;
  const std::size_t count = options.sentinels.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Wraps around the list: with three sentinels and first at 2, the order is 2, 0, 1.
    const std::size_t at = (first + i) % count;
    const std::string& sentinel = options.sentinels[at];
    // On the heap: its read buffer would make this frame large.
    auto held = std::make_unique<Connection>(io);
    Connection& connection = *held;
    Error failure = co_await ask(connection, sentinel, options.sentinelPassword, masterQuery(options), options);
    // The socket is no longer needed once ask returns; the reply is parsed afterwards from what
    // the connection object holds, so held must outlive the parsing.
    connection.Close();
    Result<std::string> address =
        failure ? Result<std::string>::Fail(failure.text) : masterAddress(connection.Reply(), options.sentinelMaster);
    // A sentinel that answers without a usable address counts as failed too, and the next one is
    // asked. Since first changes only on success, a round in which all fail leaves the starting
    // point as it was.
    if (address) {
      first = at;
      co_return address;
    }
    failures += (failures.empty() ? "" : "; ") + sentinel + ": " + address.error();
  }
  co_return Result<std::string>::Fail("redis: no sentinel named the master \"" + options.sentinelMaster +
                                      "\": " + failures);
}

asio::awaitable<Error> CheckMaster(Connection& connection, std::string_view address, const Options& options) {
  // The connection is reused, so bytes left from an earlier command must not be sent again in
  // front of this one.
  connection.Out().clear();
  resp::AppendCommand(connection.Out(), {"role"});
  Error failure = co_await connection.RoundTrip(options.writeTimeout, options.readTimeout);
  if (failure) co_return failure;
  const resp::Reply& reply = connection.Reply();
  // A server that refuses the command yields kServer, unlike the kNetwork given below to one that
  // answers with another role.
  if (reply.type == resp::ReplyType::kError) co_return Error{Failure::kServer, reply.str};
  std::string role = "an unexpected reply";
  if (reply.type == resp::ReplyType::kArray && !reply.elements.empty() && isText(reply.elements[0])) {
    role = reply.elements[0].str;
    if (role == "master") co_return Error{};
  }
  // Treated as a lost connection: the command is retried once the sentinels name the new master.
  co_return Error{Failure::kNetwork, "redis: " + std::string(address) + " is not a master (role: " + role + ")"};
}

Result<SlotMap> ParseSlotMap(const resp::Reply& reply, std::string_view address) {
  auto fail = [&](std::string why) {
    return Result<SlotMap>::Fail("redis: unusable slot map from " + std::string(address) + ": " + why);
  };
  if (reply.type != resp::ReplyType::kArray) return fail("not an array");
  // Ranges never share a slot, so there are never more of them than slots; refused before any is
  // read, a reply of any length costs no more than that.
  if (reply.elements.size() > kSlotCount) {
    return fail(std::to_string(reply.elements.size()) + " ranges, more than the " + std::to_string(kSlotCount) +
                " slots");
  }
  const auto asked = SplitHostPort(address);
  const std::string askedHost = asked ? std::string(asked.value().host) : std::string();
  SlotMap map;
  map.owner.assign(kSlotCount, -1);
  std::unordered_map<std::string, std::int16_t> indexOf;
  for (const resp::Reply& range : reply.elements) {
    if (range.type != resp::ReplyType::kArray || range.elements.size() < 3 ||
        range.elements[0].type != resp::ReplyType::kInteger || range.elements[1].type != resp::ReplyType::kInteger) {
      return fail("a range is not [start, end, master, ...]");
    }
    const std::int64_t start = range.elements[0].integer;
    const std::int64_t end = range.elements[1].integer;
    const resp::Reply& master = range.elements[2];
    if (start < 0 || end < start || end >= kSlotCount) return fail("a range out of bounds");
    if (master.type != resp::ReplyType::kArray || master.elements.size() < 2 || !isText(master.elements[0]) ||
        master.elements[1].type != resp::ReplyType::kInteger) {
      return fail("a master is not [host, port, ...]");
    }
    // An empty host, or "?", means the node does not know its own address: the asked one's serves.
    std::string host = master.elements[0].str;
    if (host.empty() || host == "?") host = askedHost;
    std::string node = JoinHostPort(host, static_cast<unsigned>(master.elements[1].integer));
    auto [found, added] = indexOf.try_emplace(std::move(node), static_cast<std::int16_t>(map.nodes.size()));
    if (added) {
      if (map.nodes.size() == kMaxClusterNodes) {
        return fail("more than " + std::to_string(kMaxClusterNodes) + " masters");
      }
      map.nodes.push_back(found->first);
    }
    // Each slot is written once at most, so the ranges together cost no more than the slots.
    for (auto slot = start; slot <= end; ++slot) {
      if (map.owner[slot] >= 0) return fail("two ranges hold slot " + std::to_string(slot));
      map.owner[slot] = found->second;
    }
  }
  if (map.nodes.empty()) return fail("no node serves any slot");
  return map;
}

asio::awaitable<Result<SlotMap>> ReadSlotMap(asio::io_context& io, const std::vector<std::string>& nodes,
                                             const Options& options) {
  std::string failures;
  for (const std::string& node : nodes) {
    auto held = std::make_unique<Connection>(io);  // on the heap, as above
    Connection& connection = *held;
    Error failure = co_await ask(connection, node, options.password, slotsQuery(), options);
    connection.Close();
    // A reply that does not parse is handled like a failed connection. The node's own address is
    // passed along to fill in a host it leaves out.
    Result<SlotMap> map = failure ? Result<SlotMap>::Fail(failure.text) : ParseSlotMap(connection.Reply(), node);
    if (map) co_return map;
    failures += (failures.empty() ? "" : "; ") + node + ": " + map.error();
  }
  co_return Result<SlotMap>::Fail("redis: no cluster node gave its slot map: " + failures);
}

std::optional<Redirect> ParseRedirect(const Error& failure) {
  if (failure.kind != Failure::kServer) return std::nullopt;
  std::string_view text = failure.text;
  Redirect redirect;
  if (text.starts_with("MOVED ")) {
    redirect.moved = true;
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  unsigned slot = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + space, slot);
  // The number must fill the whole field: "12x" stops early and an empty field has no digits, so
  // both are rejected.
  if (ec != std::errc() || end != text.data() + space || slot >= kSlotCount) return std::nullopt;
  redirect.slot = static_cast<std::uint16_t>(slot);
  redirect.address = std::string(text.substr(space + 1));
  if (redirect.address.empty()) return std::nullopt;
  return redirect;
}

std::optional<Redirect> RedirectToFollow(const Error& failure, int& redirects) {
  auto redirect = ParseRedirect(failure);
  if (!redirect || ++redirects > kMaxRedirects) return std::nullopt;
  return redirect;
}

SwitchWatch::SwitchWatch(asio::io_context& io, Options options, std::function<void(const std::string&)> onMaster)
    : io_(io), options_(std::move(options)), onMaster_(std::move(onMaster)), pause_(io) {}

// The shared pointer lives in the coroutine's frame and keeps the object alive until run ends,
// even if the owner lets go. The object must therefore already be owned by a shared_ptr.
void SwitchWatch::Start() { asio::co_spawn(io_, run(shared_from_this()), asio::detached); }

void SwitchWatch::Stop() {
  // Set before the waits are broken off, so that run finds it when it resumes and leaves instead
  // of trying another sentinel.
  stopped_ = true;
  if (connection_) connection_->Close();
  pause_.cancel();
}

asio::awaitable<void> SwitchWatch::run(std::shared_ptr<SwitchWatch>) {
  std::size_t next = 0;
  while (!stopped_) {
    // The list must not be empty, as its size is the divisor. next only grows, and the remainder
    // brings it back to the first sentinel after the last.
    const std::string& sentinel = options_.sentinels[next % options_.sentinels.size()];
    Error failure = co_await listen(sentinel);
    if (stopped_) break;
    service_log::Error("redis: lost the sentinel " + sentinel + " that announces master moves: " + failure.text);
    ++next;
    pause_.expires_after(kWatchRetryPause);
    // Cancellation by Stop arrives as a result value rather than an exception, and the loop
    // condition then ends the coroutine.
    co_await pause_.async_wait(kUseTuple);
  }
}

// Asks one sentinel for the master, then hears its announcements until the connection fails.
asio::awaitable<Error> SwitchWatch::listen(const std::string& sentinel) {
  // Kept in a member rather than a local so that Stop can close it and wake a pending read.
  connection_ = std::make_unique<Connection>(io_);
  Connection& connection = *connection_;
  Error failure = co_await ask(connection, sentinel, options_.sentinelPassword, masterQuery(options_), options_);
  if (failure) co_return failure;
  // A reply without an address is passed over, since this sentinel may still announce a move
  // later.
  if (auto address = masterAddress(connection.Reply(), options_.sentinelMaster); address) onMaster_(address.value());
  // The callback may itself have called Stop.
  if (stopped_) co_return Error{};
  std::string subscribe;
  resp::AppendCommand(subscribe, {"subscribe", "+switch-master"});
  failure = co_await connection.WriteAll(subscribe);
  while (!failure && !stopped_) {
    resp::Reader::Status status;
    // Replies already buffered are drained before more bytes are read, as one read may bring
    // several. The confirmation of the subscription also arrives here and is skipped because its
    // first element is not "message".
    while ((status = connection.Next()) == resp::Reader::Status::kReply) {
      // ["message", "+switch-master", "<name> <old ip> <old port> <new ip> <new port>"]
      const resp::Reply& reply = connection.Reply();
      if (reply.type != resp::ReplyType::kArray || reply.elements.size() != 3 || reply.elements[0].str != "message") {
        continue;
      }
      const std::string& text = reply.elements[2].str;
      std::vector<std::string_view> words;
      // An end of text counts as a separator, so the last word is taken as well; two spaces in a
      // row give an empty word.
      for (std::size_t at = 0; at <= text.size();) {
        const auto space = std::min(text.find(' ', at), text.size());
        words.emplace_back(text.data() + at, space - at);
        at = space + 1;
      }
      if (words.size() == 5 && words[0] == options_.sentinelMaster) onMaster_(JoinHostPort(words[3], words[4]));
    }
    if (status == resp::Reader::Status::kMalformed) co_return Error{Failure::kMalformed, connection.MalformedText()};
    failure = co_await connection.ReadSome();
  }
  co_return failure;
}

}  // namespace redis
