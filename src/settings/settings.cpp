// The settings: finding and reading the configuration file, the dotted case-insensitive lookup and
// the text/integer conversions. The tree itself is built in yaml_tree.cpp.
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "base/quote.h"
#include "base/system_error_text.h"
#include "base/text.h"
#include "settings/integer_literal.h"
#include "settings/yaml_tree.h"

namespace {

using Node = Settings::Node;

constexpr std::string_view kBaseName = "config";
constexpr std::array<std::string_view, 12> kExtensions = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                                          "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};
constexpr std::string_view kParsePrefix = "While parsing config: ";
// Start-up reads the whole file into memory; a wrong path (a device, a log) must not exhaust it.
constexpr std::size_t kMaxFileBytes = 1u << 20;

// "open /x/config.yaml: permission denied": the operation, the path and the system's text with its
// first letter in lower case.
std::string systemError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + LowerFirst(std::generic_category().message(err));
}

// The entry of map whose key equals name without regard to case; the last one when several do.
const Node* findChild(const Node& map, std::string_view name) {
  const Node* found = nullptr;
  for (const auto& [key, value] : map.map) {
    if (text::EqualFoldAscii(key, name)) found = &value;  // names fold ASCII letters only
  }
  return found;
}

// dotted[from..] split at its dots; ends holds the end offset of each part.
const Node* findIn(const Node& node, std::string_view dotted, std::size_t from, const std::vector<std::size_t>& ends,
                   std::size_t firstPart) {
  if (node.kind != Node::Kind::kMap) return nullptr;
  for (std::size_t last = ends.size(); last > firstPart; --last) {
    const std::size_t end = ends[last - 1];
    const Node* child = findChild(node, dotted.substr(from, end - from));
    if (!child || child->kind == Node::Kind::kNull) continue;
    if (last == ends.size()) return child;
    if (const Node* found = findIn(*child, dotted, end + 1, ends, last)) return found;
  }
  return nullptr;
}

std::string notRegular(const std::string& path) { return "read " + path + ": not a regular file"; }

std::string tooLarge(const std::string& path) {
  return "read " + path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes";
}

// Reads a regular file of at most kMaxFileBytes. The open never waits (O_NONBLOCK: a FIFO without a
// writer), and the type and size are checked again on the open descriptor, since the path may
// have changed since the search looked at it.
Result<std::string> readWhole(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Result<std::string>::Fail(systemError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Result<std::string>::Fail(systemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Result<std::string>::Fail(notRegular(path));
  if (st.st_size > static_cast<off_t>(kMaxFileBytes)) return Result<std::string>::Fail(tooLarge(path));
  // The file may have grown since fstat: reading stops once past the bound.
  std::string content;
  char buffer[64 * 1024];
  while (content.size() <= kMaxFileBytes) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Result<std::string>::Fail(systemError("read", path, errno));
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return Result<std::string>::Fail(tooLarge(path));
}

}  // namespace

// Copying and destroying walk the tree with an explicit list of pending nodes: the default
// member-wise versions recurse once per level, which a deep tree makes too deep for a small stack
// (about 0.7 KiB a level under AddressSanitizer). Moves only hand over the vectors.
Settings::Node::Node() = default;

Settings::Node::~Node() {
  if (map.empty() && list.empty()) return;
  std::vector<Node> pending;
  auto takeChildren = [&pending](Node& n) {
    for (auto& [key, value] : n.map) pending.push_back(std::move(value));
    for (Node& item : n.list) pending.push_back(std::move(item));
    n.map.clear();  // only emptied shells are destroyed here
    n.list.clear();
  };
  takeChildren(*this);
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
    takeChildren(n);
  }
}

Settings::Node::Node(const Node& other) : kind(other.kind), text(other.text), i(other.i), f(other.f), b(other.b) {
  auto shallow = [](const Node& n) {
    Node copy;
    copy.kind = n.kind;
    copy.text = n.text;
    copy.i = n.i;
    copy.f = n.f;
    copy.b = n.b;
    return copy;
  };
  std::vector<std::pair<const Node*, Node*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    // Reserved first, so that the addresses kept in pending stay valid.
    to->map.reserve(from->map.size());
    to->list.reserve(from->list.size());
    for (const auto& [key, value] : from->map) {
      Node& child = to->map.emplace_back(key, shallow(value)).second;
      pending.emplace_back(&value, &child);
    }
    for (const Node& item : from->list) pending.emplace_back(&item, &to->list.emplace_back(shallow(item)));
  }
}

Settings::Node::Node(Node&&) noexcept = default;

Settings::Node& Settings::Node::operator=(const Node& other) {
  if (this != &other) *this = Node(other);
  return *this;
}

Settings::Node& Settings::Node::operator=(Node&&) noexcept = default;
Result<Settings> Settings::Parse(std::string_view yaml) {
  Result<Node> root = BuildYamlTree(yaml);
  if (!root) return Result<Settings>::Fail(std::string(kParsePrefix) + root.error());
  Settings settings;
  settings.root_ = std::make_shared<const Node>(std::move(root.value()));
  return settings;
}

Result<Settings> Settings::Load(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) absolute = dir;
  std::string dirText = absolute.lexically_normal().string();
  while (dirText.size() > 1 && dirText.back() == '/') dirText.pop_back();
  const std::string stem = (dirText == "/" ? dirText : dirText + "/") + std::string(kBaseName);

  std::vector<std::string> candidates;
  for (std::string_view ext : kExtensions) candidates.push_back(stem + "." + std::string(ext));
  candidates.push_back(stem);
  for (const std::string& path : candidates) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // The first candidate found decides; a device or FIFO is refused without being opened.
    if (!S_ISREG(st.st_mode)) return Result<Settings>::Fail(notRegular(path));
    if (st.st_size > static_cast<off_t>(kMaxFileBytes)) return Result<Settings>::Fail(tooLarge(path));
    Result<std::string> content = readWhole(path);
    if (!content) return Result<Settings>::Fail(content.error());
    Result<Settings> settings = Parse(content.value());
    if (settings) settings.value().file_ = path;
    return settings;
  }
  return Result<Settings>::Fail("Config File " + Quote(kBaseName) + " Not Found in " + Quote("[" + dirText + "]"));
}

const Settings::Node* Settings::Find(std::string_view dotted) const {
  if (!root_) return nullptr;
  std::vector<std::size_t> ends;
  for (std::size_t pos = 0;;) {
    std::size_t dot = dotted.find('.', pos);
    if (dot == std::string_view::npos) {
      ends.push_back(dotted.size());
      break;
    }
    ends.push_back(dot);
    pos = dot + 1;
  }
  return findIn(*root_, dotted, 0, ends, 0);
}

std::string Settings::GetString(std::string_view dotted) const {
  const Node* n = Find(dotted);
  if (!n) return "";
  switch (n->kind) {
    case Node::Kind::kText:
      return n->text;
    case Node::Kind::kInt:
      return std::to_string(n->i);
    case Node::Kind::kBool:
      return n->b ? "true" : "false";
    case Node::Kind::kFloat: {
      if (std::isnan(n->f)) return "NaN";
      if (std::isinf(n->f)) return n->f > 0 ? "+Inf" : "-Inf";
      // Shortest round-trip digits in fixed notation: 6379.0 -> "6379", 1e20 -> "100000000000000000000".
      char buffer[400];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n->f, std::chars_format::fixed);
      return ec == std::errc() ? std::string(buffer, end) : std::string();
    }
    default:
      return "";
  }
}

int64_t Settings::GetInt(std::string_view dotted) const {
  const Node* n = Find(dotted);
  if (!n) return 0;
  switch (n->kind) {
    case Node::Kind::kInt:
      return n->i;
    case Node::Kind::kBool:
      return n->b ? 1 : 0;
    case Node::Kind::kFloat: {
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      if (std::isnan(n->f)) return 0;
      if (n->f >= kLimit) return std::numeric_limits<int64_t>::max();
      if (n->f < -kLimit) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(n->f);  // truncates toward zero
    }
    case Node::Kind::kText: {
      std::string_view s = n->text;
      // A fraction made only of zeros is dropped: "6379.00" reads as 6379, "6379." and "6379.5" do not parse.
      std::size_t zeros = s.find_last_not_of('0');
      if (zeros != std::string_view::npos && zeros + 1 < s.size() && s[zeros] == '.') s = s.substr(0, zeros);
      auto literal = ParseInteger(s, true);
      return literal && !literal->overflow ? literal->value : 0;
    }
    default:
      return 0;
  }
}
