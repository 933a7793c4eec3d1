// The Redis Cluster hash slot of a key: CRC16 (XMODEM) of the key, or of its hash tag, modulo 16384.
#pragma once

#include <cstdint>
#include <string_view>

namespace redis {

inline constexpr std::uint16_t kSlotCount = 16384;

// A key's hash tag is the text between its first "{" and the first "}" after it, when that text is
// not empty; only the tag is hashed then, so keys sharing a tag share a slot.
std::uint16_t KeySlot(std::string_view key);

}  // namespace redis
