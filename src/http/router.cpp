// The route tree: one tree of path segments per method, searched depth first so that a static
// branch that dead-ends falls back to the parameter branch.
#include "http/router.h"

namespace http {
namespace {

std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  for (;;) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

struct Router::Search {
  std::vector<std::string_view> segments;
  std::vector<std::pair<std::string, std::string>> params;
  int value = -1;
  // Set when the path without its final "/" reaches a route, or reaches a parameter node that
  // continues: that shorter path is the one a client most likely meant.
  bool redirectTrailingSlash = false;
};

void Router::Add(std::string_view method, std::string_view pattern, int value) {
  Node* node = nullptr;
  for (auto& [m, root] : trees_) {
    if (m == method) node = &root;
  }
  if (node == nullptr) node = &trees_.emplace_back(std::string(method), Node{}).second;

  for (std::string_view segment : splitSegments(pattern)) {
    if (!segment.empty() && segment.front() == ':') {
      std::string_view name = segment.substr(1);
      if (node->param.empty()) node->param.push_back(Node{std::string(name), {}, {}, -1});
      node = &node->param.front();
      continue;
    }
    Node* next = nullptr;
    for (Node& child : node->statics) {
      if (child.segment == segment) next = &child;
    }
    if (next == nullptr) next = &node->statics.emplace_back(Node{std::string(segment), {}, {}, -1});
    node = next;
  }
  node->value = value;
}

bool Router::walk(const Node& node, Search& search, std::size_t depth, bool isParam) {
  const std::size_t count = search.segments.size();
  if (depth == count) {
    if (node.value < 0) return false;
    search.value = node.value;
    return true;
  }
  if (depth + 1 == count && search.segments.back().empty() &&
      (node.value >= 0 || (isParam && (!node.statics.empty() || !node.param.empty())))) {
    search.redirectTrailingSlash = true;
  }
  std::string_view segment = search.segments[depth];
  for (const Node& child : node.statics) {
    if (child.segment == segment && walk(child, search, depth + 1, false)) return true;
  }
  if (!node.param.empty()) {
    const Node& child = node.param.front();
    search.params.emplace_back(child.segment, std::string(segment));
    if (walk(child, search, depth + 1, true)) return true;
    search.params.pop_back();
  }
  return false;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match match;
  const Node* root = nullptr;
  for (const auto& [m, tree] : trees_) {
    if (m == method) root = &tree;
  }
  if (root == nullptr) return match;

  Search search;
  search.segments = splitSegments(path);
  if (walk(*root, search, 0, false)) {
    match.value = search.value;
    match.params = std::move(search.params);
    return match;
  }
  match.redirectTrailingSlash = search.redirectTrailingSlash && path != "/";
  return match;
}

}  // namespace http
