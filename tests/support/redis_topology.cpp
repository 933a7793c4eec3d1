// Test support: Redis in the two shapes beside a lone server, a master and replica watched by
// Sentinel and a three-master Redis Cluster, on free loopback ports and stopped on destruction.
#include "support/redis_topology.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// How long the sentinels wait before judging a silent master down, and how long a failover may
// take before another sentinel tries: short, so that tests see a failover within seconds.
constexpr int kDownAfterMs = 1000;
constexpr int kFailoverTimeoutMs = 5000;
// Two of the three sentinels must agree that the master is down. Two are also the majority needed
// to authorise a failover, so one sentinel can be stopped and a failover still happens.
constexpr int kQuorum = 2;
constexpr int kClusterNodeTimeoutMs = 2000;
constexpr int kClusterBusOffset = 10000;
constexpr auto kSentinelsReady = 30s;
constexpr auto kClusterReady = 30s;

// Blank lines stay in the result, so the alternating name and value lines of a Sentinel reply keep
// their places when a value is empty. Empty text gives an empty vector, which FinishMigration
// takes as no keys left.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The value of "name:value" in INFO output, or "".
std::string infoField(const std::string& info, const std::string& name) {
  for (const auto& l : lines(info)) {
    if (l.rfind(name + ":", 0) == 0) return l.substr(name.size() + 1);
  }
  return "";
}

std::string cliAt(unsigned short port, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-h", "127.0.0.1", "-p", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCli(argv).out;
}

void expectOk(const std::string& reply, const std::string& what) {
  if (reply != "OK") throw std::runtime_error(what + ": " + reply);
}

// Without SO_REUSEADDR the bind also fails on a port where closed connections still linger. The
// answer holds for this moment; the socket is closed again before a server takes the port.
bool bindable(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port whose bus port (+10000) is free too, both below the kernel's range for outgoing
// connections (where a client's closed sockets would linger) and apart from those already taken.
unsigned short freeClusterPort(std::set<unsigned>& taken) {
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // The range below needs room for both ports. With low = 21000 it is 10000 to 10999; anything
  // smaller falls back to 32768.
  if (low < 2 * kClusterBusOffset + 1000) low = 32768;
  static std::mt19937 random{std::random_device{}()};
  // With low = 32768 this picks 10000 to 22767, which puts the bus port at 20000 to 32767, just
  // under the outgoing range.
  std::uniform_int_distribution<unsigned> pick(kClusterBusOffset, low - kClusterBusOffset - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned p = pick(random);
    unsigned bus = p + kClusterBusOffset;
    // Both ports of a pair share one set because one node's port can be another's bus port: 10500
    // has its bus on 20500, itself a possible pick.
    if (taken.count(p) || taken.count(bus)) continue;
    if (!bindable(static_cast<unsigned short>(p)) || !bindable(static_cast<unsigned short>(bus))) continue;
    taken.insert(p);
    taken.insert(bus);
    return static_cast<unsigned short>(p);
  }
  throw std::runtime_error("no free port pair for a cluster node");
}

// The slot ranges of a CLUSTER NODES line (fields from the ninth on), importing and migrating
// markers ("[slot->-id]", "[slot-<-id]") left out.
bool lineServes(const std::vector<std::string>& fields, int slot) {
  for (std::size_t f = 8; f < fields.size(); ++f) {
    const std::string& range = fields[f];
    if (range.empty() || range[0] == '[') continue;
    // "0-5460" gives first 0 and last 5460; a lone slot such as "5461" has no dash and is both
    // first and last.
    auto dash = range.find('-');
    int first = std::stoi(range.substr(0, dash));
    int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
    if (slot >= first && slot <= last) return true;
  }
  return false;
}

}  // namespace

// Brings the parts up in dependency order: the master, a synced replica, then the sentinels, which
// are told of the master alone and learn of the replica and each other through it. If a step
// throws, the members already built are destroyed in reverse order of declaration, so the sentinel
// processes go before the servers, and dir_ with the config files goes after both.
SentinelSet::SentinelSet(std::string name) : name_(std::move(name)) {
  master_ = std::make_unique<RedisServer>();
  RedisServer::Options replicaOptions;
  replicaOptions.extraConfig = {"replicaof 127.0.0.1 " + std::to_string(master_->port())};
  replica_ = std::make_unique<RedisServer>(replicaOptions);
  if (!WaitReplicaSynced()) throw std::runtime_error("the replica did not sync with the master");

  for (std::size_t i = 0; i < kSentinels; ++i) {
    unsigned short port = FreePort();
    std::string file = "sentinel-" + std::to_string(i) + ".conf";
    // Each sentinel rewrites its own file as it learns the others and after a failover.
    dir_.WriteFile(file, "port " + std::to_string(port) + "\nbind 127.0.0.1\ndaemonize no\ndir " + dir_.path() +
                             "\nsentinel monitor " + name_ + " 127.0.0.1 " + std::to_string(master_->port()) + " " +
                             std::to_string(kQuorum) + "\nsentinel down-after-milliseconds " + name_ + " " +
                             std::to_string(kDownAfterMs) + "\nsentinel failover-timeout " + name_ + " " +
                             std::to_string(kFailoverTimeoutMs) + "\nsentinel parallel-syncs " + name_ + " 1\n");
    Process::Spec spec;
    spec.argv = {"/usr/bin/redis-sentinel", dir_.path() + "/" + file};
    spec.stdoutPath = dir_.path() + "/sentinel-" + std::to_string(i) + ".log";
    sentinelPorts_.push_back(port);
    sentinels_.push_back(std::make_unique<Process>(spec));
    if (!WaitForPort(port, 10s)) throw std::runtime_error("redis-sentinel did not start on " + std::to_string(port));
  }
  if (!Eventually([this] { return sentinelsAgree(); }, kSentinelsReady)) {
    throw std::runtime_error("the sentinels did not find the replica and each other in time");
  }
}

SentinelSet::~SentinelSet() {
  for (std::size_t i = 0; i < sentinels_.size(); ++i) StopSentinel(i);
}

bool SentinelSet::sentinelsAgree() const {
  std::string replicaName = "127.0.0.1:" + std::to_string(replica_->port());
  for (std::size_t i = 0; i < sentinels_.size(); ++i) {
    if (!sentinels_[i]) continue;
    // CKQUORUM must count all three, as in "OK 3 usable"; a sentinel that has found just one peer
    // says 2 and fails the test.
    if (SentinelCli(i, {"sentinel", "ckquorum", name_}).rfind("OK " + std::to_string(kSentinels) + " usable", 0) != 0) {
      return false;
    }
    // The replica listed, with no flag beside "slave" (not disconnected, not judged down).
    auto replicas = lines(SentinelCli(i, {"sentinel", "replicas", name_}));
    bool known = false, healthy = false;
    // The reply is flat, a field name on one line and its value on the next. Writing l + 1 <
    // size() instead of subtracting keeps an empty reply from wrapping around.
    for (std::size_t l = 0; l + 1 < replicas.size(); ++l) {
      if (replicas[l] == "name" && replicas[l + 1] == replicaName) known = true;
      if (replicas[l] == "flags" && replicas[l + 1] == "slave") healthy = true;
    }
    if (!known || !healthy) return false;
  }
  return true;
}

std::vector<std::string> SentinelSet::SentinelAddrs() const {
  std::vector<std::string> out;
  for (auto port : sentinelPorts_) out.push_back("127.0.0.1:" + std::to_string(port));
  return out;
}

void SentinelSet::KillMaster() { master_->Kill(); }

unsigned short SentinelSet::CurrentMasterPort() const {
  for (std::size_t i = 0; i < sentinels_.size(); ++i) {
    if (!sentinels_[i]) continue;
    auto reply = lines(SentinelCli(i, {"sentinel", "get-master-addr-by-name", name_}));
    // An error text or a missing reply fails this test and the next sentinel is asked. The digit
    // check also keeps stoi from throwing on text that isn't a number.
    if (reply.size() == 2 && reply[0] == "127.0.0.1" && !reply[1].empty() &&
        reply[1].find_first_not_of("0123456789") == std::string::npos) {
      return static_cast<unsigned short>(std::stoi(reply[1]));
    }
  }
  return 0;
}

bool SentinelSet::WaitReplicaSynced(std::chrono::milliseconds timeout) const {
  return Eventually(
      [this] {
        std::string info = master_->Cli({"info", "replication"});
        std::string replica = infoField(info, "slave0");  // ip=...,port=...,state=online,offset=N,lag=0
        std::string written = infoField(info, "master_repl_offset");
        auto offsetAt = replica.find("offset=");
        if (replica.find("state=online") == std::string::npos || offsetAt == std::string::npos || written.empty()) {
          return false;
        }
        // offsetAt + 7 skips "offset=", and stoll stops at the following comma. With offset=154
        // and master_repl_offset 154 the replica has caught up; at 140 the poll goes on.
        return std::stoll(replica.substr(offsetAt + 7)) >= std::stoll(written);
      },
      timeout);
}

bool SentinelSet::WaitPromoted(std::chrono::milliseconds timeout) const {
  return Eventually(
      [this] {
        return CurrentMasterPort() == replica_->port() &&
               infoField(replica_->Cli({"info", "replication"}), "role") == "master";
      },
      timeout);
}

// reset leaves a null entry instead of erasing it, so the later sentinels keep their indexes; the
// loops that query sentinels_ skip null. An index out of range throws from at().
void SentinelSet::StopSentinel(std::size_t i) {
  auto& sentinel = sentinels_.at(i);
  if (!sentinel) return;
  sentinel->Signal(SIGTERM);
  if (!sentinel->Wait(5s)) {
    sentinel->Signal(SIGKILL);
    sentinel->Wait(5s);
  }
  sentinel.reset();
}

std::string SentinelSet::SentinelCli(std::size_t i, const std::vector<std::string>& args) const {
  return cliAt(sentinelPorts_.at(i), args);
}

RedisCluster::RedisCluster() {
  std::set<unsigned> taken;
  for (std::size_t i = 0; i < kNodes; ++i) {
    RedisServer::Options options;
    options.port = freeClusterPort(taken);
    // nodes.conf is a relative name, and each server runs in its own dir_, so the nodes don't
    // overwrite each other's state.
    options.extraConfig = {"cluster-enabled yes", "cluster-config-file nodes.conf",
                           "cluster-node-timeout " + std::to_string(kClusterNodeTimeoutMs)};
    nodes_.push_back(std::make_unique<RedisServer>(options));
  }
  std::vector<std::string> create = {"--cluster", "create"};
  for (const auto& addr : Addrs()) create.push_back(addr);
  // Accepts the proposed slot layout; the client's stdin is /dev/null, so nobody could answer the
  // prompt.
  create.push_back("--cluster-yes");
  auto created = RunCli(create, kClusterReady);
  if (created.status != 0) throw std::runtime_error("redis-cli --cluster create failed: " + created.out);
  for (std::size_t i = 0; i < kNodes; ++i) ids_.push_back(Cli(i, {"cluster", "myid"}));
  bool ready = Eventually(
      [this] {
        for (std::size_t i = 0; i < kNodes; ++i) {
          if (infoField(Cli(i, {"cluster", "info"}), "cluster_state") != "ok") return false;
        }
        return RunCli({"--cluster", "check", Addrs()[0]}).status == 0;
      },
      kClusterReady);
  if (!ready) throw std::runtime_error("the cluster did not settle in time");
}

std::vector<std::string> RedisCluster::Addrs() const {
  std::vector<std::string> out;
  for (const auto& node : nodes_) out.push_back(node->address());
  return out;
}

std::string RedisCluster::Cli(std::size_t node, const std::vector<std::string>& args) const {
  return cliAt(nodes_.at(node)->port(), args);
}

std::string RedisCluster::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"-c"};
  argv.insert(argv.end(), args.begin(), args.end());
  return cliAt(nodes_.at(0)->port(), argv);
}

// Asks each node in turn and reads just the line it flags "myself". While a slot is migrating the
// source still lists it there, so the source is returned until FinishMigration hands the slot
// over.
int RedisCluster::NodeOfSlot(int slot) const {
  for (std::size_t i = 0; i < kNodes; ++i) {
    for (const auto& line : lines(Cli(i, {"cluster", "nodes"}))) {
      auto fields = words(line);
      if (fields.size() > 2 && fields[2].find("myself") != std::string::npos && lineServes(fields, slot)) {
        return static_cast<int>(i);
      }
    }
  }
  return -1;
}

int RedisCluster::KeySlot(const std::string& key) const { return std::stoi(Cli(0, {"cluster", "keyslot", key})); }

// Stricter than NodeOfSlot: the view of each node, including its lines about the others, must name
// ids_[owner]. A node that lists the slot nowhere fails the check too.
bool RedisCluster::viewsAgree(int slot, std::size_t owner) const {
  for (std::size_t i = 0; i < kNodes; ++i) {
    bool named = false;
    for (const auto& line : lines(Cli(i, {"cluster", "nodes"}))) {
      auto fields = words(line);
      if (!fields.empty() && lineServes(fields, slot)) named = fields[0] == ids_[owner];
    }
    if (!named) return false;
  }
  return true;
}

void RedisCluster::migrateKeys(std::size_t from, std::size_t to, const std::vector<std::string>& keys) const {
  if (keys.empty()) return;
  std::vector<std::string> args = {"migrate", "127.0.0.1", std::to_string(nodes_[to]->port()), "", "0", "5000", "keys"};
  args.insert(args.end(), keys.begin(), keys.end());
  std::string reply = Cli(from, args);
  // NOKEY means none of the keys was there any more, for example because they expired after being
  // listed, so nothing is left to move.
  if (reply != "OK" && reply != "NOKEY") throw std::runtime_error("MIGRATE failed: " + reply);
}

void RedisCluster::MoveSlot(int slot, std::size_t to) {
  BeginMigration(slot, to, {});
  FinishMigration(slot);
}

void RedisCluster::BeginMigration(int slot, std::size_t to, const std::vector<std::string>& keysToMove) {
  int owner = NodeOfSlot(slot);
  // The -1 from NodeOfSlot must be ruled out before the cast, which would turn it into a huge
  // index.
  if (owner < 0 || static_cast<std::size_t>(owner) == to || to >= kNodes) {
    throw std::runtime_error("BeginMigration: slot " + std::to_string(slot) + " is not on another node");
  }
  auto from = static_cast<std::size_t>(owner);
  // Importing first: once the source says MIGRATING, it sends clients to the target with ASK.
  expectOk(Cli(to, {"cluster", "setslot", std::to_string(slot), "importing", ids_[from]}), "SETSLOT IMPORTING");
  expectOk(Cli(from, {"cluster", "setslot", std::to_string(slot), "migrating", ids_[to]}), "SETSLOT MIGRATING");
  migrateKeys(from, to, keysToMove);
  // Recorded last, so a step that threw leaves no new entry for FinishMigration to pick up.
  migrations_[slot] = {from, to};
}

void RedisCluster::FinishMigration(int slot) {
  // A copy, since m.to is still needed after the entry is erased below.
  Migration m = migrations_.at(slot);
  constexpr int kMaxBatches = 10000;
  // Moved keys vanish from the source, so asking for the first 100 again gives the next ones: 250
  // keys take batches of 100, 100 and 50, and the fourth listing is empty. The source must be
  // drained before the hand-over, because Redis refuses to assign a slot away from a node that
  // still holds its keys.
  for (int batch = 0; batch < kMaxBatches; ++batch) {
    auto keys = lines(Cli(m.from, {"cluster", "getkeysinslot", std::to_string(slot), "100"}));
    if (keys.empty()) break;
    migrateKeys(m.from, m.to, keys);
  }
  // The target first, so that the slot is never owned by nobody; then the source, then the rest.
  std::string s = std::to_string(slot);
  expectOk(Cli(m.to, {"cluster", "setslot", s, "node", ids_[m.to]}), "SETSLOT NODE on the target");
  expectOk(Cli(m.from, {"cluster", "setslot", s, "node", ids_[m.to]}), "SETSLOT NODE on the source");
  for (std::size_t i = 0; i < kNodes; ++i) {
    if (i != m.from && i != m.to) expectOk(Cli(i, {"cluster", "setslot", s, "node", ids_[m.to]}), "SETSLOT NODE");
  }
  migrations_.erase(slot);
  // Each OK shows that one node changed its own table; this waits until all the tables name the
  // target, so that callers can use the slot at once.
  if (!Eventually([&] { return viewsAgree(slot, m.to); }, 10s)) {
    throw std::runtime_error("the nodes do not agree on slot " + s + " after its move");
  }
}

}  // namespace testsupport
