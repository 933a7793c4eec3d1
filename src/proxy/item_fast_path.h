// The fast path for item values in the writer's usual form, which the general decoder tries first.
#pragma once

#include <string_view>

#include "proxy/pool.h"

namespace proxy {

namespace detail {
// The short way for an item in the writer's usual form: no blanks, exact lower-case keys, each at
// most once, http and https strings of printable ASCII without escapes, integers of at most 18
// digits without a sign on zero. True with *out set (views into text) for such an item; false for
// anything else, which the general decoder then reads. Both agree wherever this one answers.
bool DecodeCanonical(std::string_view text, ProxyView& out);
}  // namespace detail

}  // namespace proxy
