// The pool's layout in Redis (key formats) and the item record, with the decoder of item values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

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

// Decodes an item value: a syntax error before any member is set; null gives a zero Proxy;
// keys matched exactly, then without regard to case; the later duplicate wins; type errors are
// recorded and the first is returned. Invalid UTF-8 in strings becomes U+FFFD.
Result<Proxy> DecodeProxy(std::string_view text);

// DecodeProxy for many items in a row: the parser and the record's strings keep their memory
// from one item to the next.
class ProxyDecoder {
 public:
  ProxyDecoder();
  ~ProxyDecoder();
  ProxyDecoder(const ProxyDecoder&) = delete;
  ProxyDecoder& operator=(const ProxyDecoder&) = delete;

  // Decodes as DecodeProxy does. On success the record is Decoded(), on failure the text is
  // Error(); either stays valid until the next Decode (and Decoded() while text lives).
  bool Decode(std::string_view text);
  ProxyView Decoded() const;
  const std::string& Error() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// The short way for an item in the writer's usual form: no blanks, exact lower-case keys, each at
// most once, http and https strings of printable ASCII without escapes, integers of at most 18
// digits without a sign on zero. True with *out set (views into text) for such an item; false for
// anything else, which the general decoder then reads. Both agree wherever this one answers.
bool DecodeCanonical(std::string_view text, ProxyView& out);
}  // namespace detail

}  // namespace proxy
