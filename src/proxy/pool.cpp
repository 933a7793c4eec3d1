// The pool's key layout in Redis.
#include "proxy/pool.h"

namespace proxy {

std::string RotationListKey(std::string_view scheme, std::string_view pk) {
  std::string key;
  key.reserve(scheme.size() + pk.size() + 10);
  key.append("proxy:").append(scheme).append(":pk_").append(pk);
  return key;
}

std::string ItemHashKey(std::string_view scheme) {
  std::string key;
  key.reserve(scheme.size() + 12);
  key.append("proxy:").append(scheme).append(":items");
  return key;
}

}  // namespace proxy
