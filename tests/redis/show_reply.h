// Test helper: a compact picture of a RESP reply for the tables: $bulk +status -error :int nil [a,b].
#pragma once

#include <string>

#include "redis/resp.h"

namespace resptest {

inline std::string Show(const redis::resp::Reply& reply) {
  using redis::resp::ReplyType;
  switch (reply.type) {
    case ReplyType::kString:
      return "$" + reply.str;
    case ReplyType::kStatus:
      return "+" + reply.str;
    case ReplyType::kError:
      return "-" + reply.str;
    case ReplyType::kInteger:
      return ":" + std::to_string(reply.integer);
    case ReplyType::kNil:
      return "nil";
    case ReplyType::kArray: {
      std::string s = "[";
      for (std::size_t i = 0; i < reply.elements.size(); ++i) s += (i ? "," : "") + Show(reply.elements[i]);
      return s + "]";
    }
  }
  return "?";
}

}  // namespace resptest
