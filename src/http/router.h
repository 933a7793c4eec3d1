// The route tree: static segments before the parameter segment, with back-tracking, and the
// trailing-slash recommendation for paths that match nothing. Knows nothing of sockets or stages.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Router {
 public:
  // pattern: segments separated by "/", a segment ":name" matches exactly one segment of any
  // text, the empty text included. value is an opaque index chosen by the caller.
  void Add(std::string_view method, std::string_view pattern, int value);

  struct Match {
    int value = -1;  // -1: no route
    std::vector<std::pair<std::string, std::string>> params;
    // When there is no route: the path without its final "/" has a route, or lies on the
    // parameter's branch (see the redirect rules), so a redirect to it is recommended.
    bool redirectTrailingSlash = false;
  };
  Match Find(std::string_view method, std::string_view path) const;

 private:
  // One node per path segment. A path is split at every "/", so "/a//b" has the segments
  // "", "a", "", "b"; static children are tried before the parameter child.
  struct Node {
    std::string segment;  // the static text, or the parameter's name for a parameter node
    std::vector<Node> statics;
    std::vector<Node> param;  // at most one
    int value = -1;
  };
  struct Search;
  static bool walk(const Node& node, Search& search, std::size_t depth, bool isParam);

  std::vector<std::pair<std::string, Node>> trees_;  // one tree per method
};

}  // namespace http
