// The decoder of item values into Proxy records.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "proxy/pool.h"

namespace proxy {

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

}  // namespace proxy
