// The pool's layout in Redis (key formats) and the item record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace proxy {

struct Proxies {
  std::string http;
  std::string https;
};

struct Proxy {
  Proxies proxies;
  int64_t expire = 0;  // Unix seconds
  int64_t pk = 0;
};

// A decoded record whose strings are views: into the decoded text, or into the decoder that made
// it, so it stays valid while both do and until the decoder's next Decode.
struct ProxyView {
  std::string_view http;
  std::string_view https;
  int64_t expire = 0;
  int64_t pk = 0;
};

// "proxy:%s:pk_%s"
std::string RotationListKey(std::string_view scheme, std::string_view pk);
// "proxy:%s:items"
std::string ItemHashKey(std::string_view scheme);

}  // namespace proxy
