// The settings tree from libyaml's events (duplicate keys, anchors and merges checked here) and the
// typing of plain scalars.
#include "settings/yaml_tree.h"

#include <locale.h>
#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "settings/integer_literal.h"

namespace {

using Node = Settings::Node;

// Nesting deeper than this is refused. Nothing here recurses per level (building, copying,
// measuring and destroying all keep their own lists), so the bound is about sense, not the stack.
constexpr std::size_t kMaxDepth = 1000;
// Anchors and aliases copy nodes; these bound what a small file can make us copy ("billion laughs").
constexpr std::size_t kMaxCopiedNodes = 100'000;
constexpr std::size_t kMaxCopiedBytes = 16u << 20;
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// Locale-independent strtod: the decimal point is always '.'.
double parseDouble(const std::string& s) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(s.c_str(), nullptr, cLocale);
}

// A YAML float (underscores already removed): [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
std::optional<double> parseFloat(const std::string& s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return std::nullopt;
  } else {
    if (digits() == 0) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return parseDouble(s);  // out of range gives ±infinity or 0, as YAML means it
}

std::optional<double> specialFloat(std::string_view s) {
  for (std::string_view nan : {".nan", ".NaN", ".NAN"}) {
    if (s == nan) return std::numeric_limits<double>::quiet_NaN();
  }
  double sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (s == inf) return sign * std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// Types a plain (unquoted, untagged) scalar. An integer beyond int64 becomes a float.
Node resolvePlain(std::string_view v) {
  Node n;
  n.text = std::string(v);
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return n;
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") {
    n.kind = Node::Kind::kBool;
    n.b = v[0] == 't' || v[0] == 'T';
    return n;
  }
  if (auto f = specialFloat(v)) {
    n.kind = Node::Kind::kFloat;
    n.f = *f;
    return n;
  }
  char first = v[0];
  if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.') {
    std::string plain;
    for (char c : v) {
      if (c != '_') plain += c;
    }
    if (auto i = ParseInteger(plain, false)) {
      if (i->overflow) {
        n.kind = Node::Kind::kFloat;
        // strtod rounds decimal and hexadecimal digits exactly; octal and binary ones are summed.
        n.f = i->base == 10 || i->base == 16 ? parseDouble(plain) : i->approx;
      } else {
        n.kind = Node::Kind::kInt;
        n.i = i->value;
      }
      return n;
    }
    if (auto f = parseFloat(plain)) {
      n.kind = Node::Kind::kFloat;
      n.f = *f;
      return n;
    }
  }
  n.kind = Node::Kind::kText;
  return n;
}

struct NodeSize {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  int height = 0;  // levels of collections: 0 for a scalar, 1 for a list of scalars
};

// Walks with an explicit stack, as every walk of a tree whose depth the file decides must.
NodeSize measure(const Node& root) {
  NodeSize size;
  std::vector<std::pair<const Node*, int>> pending{{&root, 0}};
  while (!pending.empty()) {
    auto [n, level] = pending.back();
    pending.pop_back();
    ++size.nodes;
    size.bytes += n->text.size();
    if (n->kind == Node::Kind::kMap || n->kind == Node::Kind::kList) size.height = std::max(size.height, level + 1);
    for (const auto& [key, value] : n->map) {
      size.bytes += key.size();
      pending.emplace_back(&value, level + 1);
    }
    for (const auto& item : n->list) pending.emplace_back(&item, level + 1);
  }
  return size;
}

std::string linePrefix(std::size_t zeroBasedLine) { return "line " + std::to_string(zeroBasedLine + 1) + ": "; }

bool isMergeKey(const yaml_event_t& e) {
  return e.type == YAML_SCALAR_EVENT && e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && !e.data.scalar.tag &&
         std::string_view(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length) == "<<";
}

// Builds the tree of the first document from libyaml's event stream. Syntax problems stop at once;
// structural ones (duplicate keys, bad merges, complex keys) are collected and reported together.
// The collections still open are kept on an explicit stack, so that the call stack stays flat
// however deep the file nests (libyaml itself keeps its nesting on the heap).
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view yaml) : input_(yaml) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
  }
  ~TreeBuilder() {
    if (haveEvent_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // The root mapping, or the error text after "While parsing config: ".
  Result<Node> Build() {
    Node root;
    if (!next() || !next()) return Result<Node>::Fail(fatal_);  // stream start, then the first document
    if (event_.type == YAML_DOCUMENT_START_EVENT) {
      if (!next() || !buildRoot(root)) return Result<Node>::Fail(fatal_);
      // Only the first document counts: nothing after it is read.
    }
    std::vector<std::string> problems;
    if (root.kind != Node::Kind::kMap && root.kind != Node::Kind::kNull) {
      problems.push_back(linePrefix(rootLine_) + "the top level must be a mapping, not " + describe(root));
    }
    problems.insert(problems.end(), problems_.begin(), problems_.end());
    if (!problems.empty()) {
      std::string text = "yaml: unmarshal errors:";
      for (const auto& p : problems) text += "\n  " + p;
      return Result<Node>::Fail(text);
    }
    root.kind = Node::Kind::kMap;  // an empty document is an empty configuration
    return root;
  }

 private:
  // A collection whose end event has not come yet.
  struct Open {
    Node node;
    std::string anchor;
    std::size_t line = 0;
    // Mappings only: each key as written with its zero-based line, the "<<" values in order, and
    // the key waiting for its value.
    std::unordered_map<std::string, std::size_t> seen;
    std::vector<Node> merges;
    std::optional<Node> key;
    std::size_t keyLine = 0;
    bool keyIsMerge = false;
  };

  struct Anchored {
    Node node;
    NodeSize size;
  };

  static std::string describe(const Node& n) {
    switch (n.kind) {
      case Node::Kind::kList:
        return "a list";
      case Node::Kind::kMap:
        return "a mapping";
      default:
        return "the scalar " + Quote(n.text);
    }
  }

  bool next() {
    if (haveEvent_) yaml_event_delete(&event_);
    haveEvent_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) {
      fatal_ = syntaxError();
      return false;
    }
    haveEvent_ = true;
    return true;
  }

  std::string syntaxError() const {
    std::string text = "yaml: ";
    const char* problem = parser_.problem ? parser_.problem : "unknown problem parsing YAML content";
    if (parser_.error == YAML_READER_ERROR) {
      // The reader knows only the byte offset; count lines when the input is UTF-8.
      if (parser_.encoding == YAML_UTF8_ENCODING && parser_.problem_offset <= input_.size()) {
        auto head = input_.substr(0, parser_.problem_offset);
        text += linePrefix(static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n')));
      }
      return text + problem;
    }
    if (parser_.error == YAML_MEMORY_ERROR) return text + "out of memory";
    text += linePrefix(parser_.problem_mark.line) + problem;
    if (parser_.context && parser_.context_mark.line != parser_.problem_mark.line) {
      text += std::string(" (") + parser_.context + " at line " + std::to_string(parser_.context_mark.line + 1) + ")";
    }
    return text;
  }

  bool fatal(std::size_t zeroBasedLine, std::string problem) {
    fatal_ = "yaml: " + linePrefix(zeroBasedLine) + problem;
    return false;
  }

  bool TooDeep(std::size_t line) { return fatal(line, "exceeded max depth of " + std::to_string(kMaxDepth)); }

  static std::string anchorOf(const yaml_event_t& e) {
    const yaml_char_t* anchor = nullptr;
    if (e.type == YAML_SCALAR_EVENT) anchor = e.data.scalar.anchor;
    if (e.type == YAML_SEQUENCE_START_EVENT) anchor = e.data.sequence_start.anchor;
    if (e.type == YAML_MAPPING_START_EVENT) anchor = e.data.mapping_start.anchor;
    return anchor ? reinterpret_cast<const char*>(anchor) : "";
  }

  bool charge(const NodeSize& size, std::size_t line) {
    copiedNodes_ += size.nodes;
    copiedBytes_ += size.bytes;
    if (copiedNodes_ > kMaxCopiedNodes || copiedBytes_ > kMaxCopiedBytes) {
      return fatal(line, "document contains excessive aliasing");
    }
    return true;
  }

  // Keeps a copy of an anchored node for later aliases (a redefined anchor replaces the old one).
  bool recordAnchor(const std::string& anchor, const Node& n, std::size_t line) {
    if (anchor.empty()) return true;
    NodeSize size = measure(n);
    if (!charge(size, line)) return false;
    anchors_[anchor] = Anchored{n, size};
    return true;
  }

  static Node scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
    std::string_view tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
    // Quoted and block scalars are text; so is a plain one tagged as a string.
    if (s.style == YAML_PLAIN_SCALAR_STYLE && tag != "!" && tag != kStrTag) return resolvePlain(value);
    Node n;
    n.kind = Node::Kind::kText;
    n.text = std::string(value);
    return n;
  }

  // Builds the node whose first event is current (the document's root); on return its last event
  // is current. A collection is refused once kMaxDepth collections enclose it, and so is an alias
  // whose copy would reach that deep: every later walk of the tree (copies, destruction) recurses.
  bool buildRoot(Node& root) {
    rootLine_ = event_.start_mark.line;
    std::vector<Open> open;
    for (;;) {
      const std::size_t line = event_.start_mark.line;
      const std::size_t depth = open.size();
      if (depth > 0 && open.back().node.kind == Node::Kind::kMap && !open.back().key &&
          event_.type != YAML_MAPPING_END_EVENT) {
        open.back().keyLine = line;
        open.back().keyIsMerge = isMergeKey(event_);
      }
      std::optional<Node> done;
      switch (event_.type) {
        case YAML_SCALAR_EVENT:
          done = scalar(event_);
          if (!recordAnchor(anchorOf(event_), *done, line)) return false;
          break;
        case YAML_ALIAS_EVENT: {
          std::string anchor = reinterpret_cast<const char*>(event_.data.alias.anchor);
          auto it = anchors_.find(anchor);
          if (it == anchors_.end()) return fatal(line, "unknown anchor '" + anchor + "' referenced");
          if (depth + static_cast<std::size_t>(it->second.size.height) > kMaxDepth) return TooDeep(line);
          if (!charge(it->second.size, line)) return false;
          done = it->second.node;
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (depth >= kMaxDepth) return TooDeep(line);
          Open& o = open.emplace_back();
          o.node.kind = event_.type == YAML_SEQUENCE_START_EVENT ? Node::Kind::kList : Node::Kind::kMap;
          o.anchor = anchorOf(event_);
          o.line = line;
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          if (open.empty()) return fatal(line, "unexpected event in the document");
          Open closed = std::move(open.back());
          open.pop_back();
          if (closed.node.kind == Node::Kind::kMap) applyMerges(closed);
          if (!recordAnchor(closed.anchor, closed.node, closed.line)) return false;
          done = std::move(closed.node);
          break;
        }
        default:
          return fatal(line, "unexpected event in the document");
      }
      if (done) {
        if (open.empty()) {
          root = std::move(*done);
          return true;
        }
        place(open.back(), std::move(*done));
      }
      if (!next()) return false;
    }
  }

  // A finished node goes into its enclosing collection: an item, a key, or the value of the key.
  void place(Open& parent, Node n) {
    if (parent.node.kind == Node::Kind::kList) {
      parent.node.list.push_back(std::move(n));
      return;
    }
    if (!parent.key) {
      parent.key = std::move(n);
      return;
    }
    Node key = std::move(*parent.key);
    parent.key.reset();
    if (key.kind == Node::Kind::kMap || key.kind == Node::Kind::kList) {
      problems_.push_back(linePrefix(parent.keyLine) + "a mapping key must be a scalar, not " + describe(key));
      return;
    }
    if (auto [it, fresh] = parent.seen.emplace(key.text, parent.keyLine); !fresh) {
      problems_.push_back(linePrefix(parent.keyLine) + "mapping key " + Quote(key.text) + " already defined at line " +
                          std::to_string(it->second + 1));
      return;
    }
    if (parent.keyIsMerge) {
      parent.merges.push_back(std::move(n));
      return;
    }
    parent.node.map.emplace_back(std::move(key.text), std::move(n));
  }

  // Merged entries go first, so that an explicit key of the mapping overrides them.
  void applyMerges(Open& m) {
    if (m.merges.empty()) return;
    std::vector<const Node*> sources;  // in precedence order, first wins
    for (const Node& merge : m.merges) {
      if (merge.kind == Node::Kind::kMap) {
        sources.push_back(&merge);
        continue;
      }
      bool valid = merge.kind == Node::Kind::kList;
      for (const Node& item : merge.list) valid = valid && item.kind == Node::Kind::kMap;
      if (!valid) {
        problems_.push_back(linePrefix(m.seen["<<"]) + "map merge requires map or sequence of maps as the value");
        return;
      }
      for (const Node& item : merge.list) sources.push_back(&item);
    }
    std::unordered_set<std::string> present;
    for (const auto& [key, value] : m.node.map) present.insert(key);
    std::vector<std::pair<std::string, Node>> merged;
    for (const Node* source : sources) {
      for (const auto& [key, value] : source->map) {
        if (present.insert(key).second) merged.emplace_back(key, value);
      }
    }
    merged.insert(merged.end(), std::make_move_iterator(m.node.map.begin()), std::make_move_iterator(m.node.map.end()));
    m.node.map = std::move(merged);
  }

  std::string_view input_;
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool haveEvent_ = false;
  std::string fatal_;
  std::vector<std::string> problems_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::size_t copiedNodes_ = 0;
  std::size_t copiedBytes_ = 0;
  std::size_t rootLine_ = 0;
};

}  // namespace

Result<Node> BuildYamlTree(std::string_view yaml) {
  TreeBuilder builder(yaml);
  return builder.Build();
}
