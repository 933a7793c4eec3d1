// Reading where Redis is from the settings: one server, Sentinel or a Redis Cluster.
#include "redis/options.h"

#include <string_view>

#include "base/host_port.h"
#include "base/quote.h"
#include "settings/settings.h"

namespace redis {

namespace {

// A list of "host:port" texts: a YAML list of them, or one text with commas between them.
Result<std::vector<std::string>> addressList(const Settings& settings, std::string_view name) {
  // Both forms fill texts, which is then checked in one place. A missing setting or a map adds
  // nothing and so ends in the "want at least one" failure.
  std::vector<std::string> texts;
  const Settings::Node* node = settings.Find(name);
  if (node != nullptr && node->kind == Settings::Node::Kind::kList) {
    for (const Settings::Node& item : node->list) {
      if (item.kind == Settings::Node::Kind::kMap || item.kind == Settings::Node::Kind::kList ||
          item.kind == Settings::Node::Kind::kNull) {
        return Result<std::vector<std::string>>::Fail(
            std::string(name) + ": want \"host:port\" texts, got " +
            (item.kind == Settings::Node::Kind::kNull ? "an empty item" : "a nested value"));
      }
      texts.push_back(item.text);
    }
  } else if (node != nullptr && node->kind != Settings::Node::Kind::kMap) {
    std::string_view rest = node->text;
    // Cuts one piece per round, trims its spaces and drops empty pieces: "a:1, b:2,," gives "a:1"
    // and "b:2". Without a comma left, the piece is all of rest, and rest becomes empty to end the
    // loop. Items of a YAML list are taken untrimmed.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      if (!part.empty()) texts.emplace_back(part);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (texts.empty()) {
    return Result<std::vector<std::string>>::Fail(std::string(name) + ": want at least one \"host:port\"");
  }
  // One bad entry fails the whole list, and the message names the setting and the text. The port
  // only has to be present here; whether it is a number is not checked.
  for (const std::string& text : texts) {
    const auto split = SplitHostPort(text);
    if (!split || split.value().host.empty() || split.value().port.empty()) {
      return Result<std::vector<std::string>>::Fail(std::string(name) + ": want \"host:port\", got " + Quote(text, 64) +
                                                    (split ? "" : " (" + split.error() + ")"));
    }
  }
  return texts;
}

// The first of names that is set, or "" for none.
std::string firstSet(const Settings& settings, std::initializer_list<std::string_view> names) {
  // Order matters to the callers: the name returned is the one shown in the conflict message, so
  // they list the specific settings first and the enclosing section last, as a fallback.
  for (std::string_view name : names) {
    if (settings.Find(name) != nullptr) return std::string(name);
  }
  return {};
}

}  // namespace

Result<Options> OptionsFromSettings(const Settings& settings) {
  Options options;
  // These two are read whichever topology is chosen; the sentinels have a password of their own.
  options.password = settings.GetString("redis.pwd");
  options.db = settings.GetInt("redis.db");

  const std::string server = firstSet(settings, {"redis.host", "redis.port"});
  // Any one setting of the section selects Sentinel. With only redis.sentinel.pwd present, the
  // result is that name, and the missing master is then reported below instead of a single server
  // being used silently.
  const std::string sentinel = settings.Find("redis.sentinel") == nullptr
                                   ? std::string()
                                   : firstSet(settings, {"redis.sentinel.addrs", "redis.sentinel.master",
                                                         "redis.sentinel.pwd", "redis.sentinel"});
  const std::string cluster = settings.Find("redis.cluster") == nullptr
                                  ? std::string()
                                  : firstSet(settings, {"redis.cluster.addrs", "redis.cluster"});
  // Holds at most one name per topology, so more than one entry means that topologies conflict,
  // while redis.host and redis.port together count once.
  std::vector<std::string> set;
  for (const std::string* name : {&server, &sentinel, &cluster}) {
    if (!name->empty()) set.push_back(*name);
  }
  if (set.size() > 1) {
    std::string names = set[0];
    // Puts " and " before the last name and ", " before the others: three names read "redis.host,
    // redis.sentinel.addrs and redis.cluster.addrs".
    for (std::size_t i = 1; i < set.size(); ++i) names += (i + 1 == set.size() ? " and " : ", ") + set[i];
    return Result<Options>::Fail("redis: " + names + (set.size() == 2 ? " are both set" : " are all set") +
                                 "; set only one of redis.host/redis.port, redis.sentinel.* and redis.cluster.*");
  }

  // At most one of the three names is non-empty from here on, so the order of the branches does
  // not matter.
  if (!sentinel.empty()) {
    options.topology = Topology::kSentinel;
    options.sentinelMaster = settings.GetString("redis.sentinel.master");
    if (options.sentinelMaster.empty()) {
      return Result<Options>::Fail("redis.sentinel.master: want the name the sentinels monitor the master by");
    }
    auto addrs = addressList(settings, "redis.sentinel.addrs");
    if (!addrs) return Result<Options>::Fail(addrs.error());
    options.sentinels = std::move(addrs.value());
    options.sentinelPassword = settings.GetString("redis.sentinel.pwd");
  } else if (!cluster.empty()) {
    options.topology = Topology::kCluster;
    auto addrs = addressList(settings, "redis.cluster.addrs");
    if (!addrs) return Result<Options>::Fail(addrs.error());
    options.clusterSeeds = std::move(addrs.value());
    // Refused here because SELECT of another database fails on a cluster. The check is for any
    // value but 0, negative ones included, and the message quotes the setting as text.
    if (options.db != 0) {
      return Result<Options>::Fail("redis.db: a Redis Cluster has only database 0, got " +
                                   Quote(settings.GetString("redis.db"), 64));
    }
  } else {
    // Also reached when none of the three is set; the address is then built from whatever
    // GetString and GetInt return for missing settings. It is only joined here, not checked as the
    // lists are.
    options.address = settings.GetString("redis.host") + ":" + std::to_string(settings.GetInt("redis.port"));
  }
  return options;
}

}  // namespace redis
