// The settings' integer literals: a sign, a base prefix and digits, as plain scalars and text
// values are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct IntegerLiteral {
  int64_t value = 0;
  bool overflow = false;  // beyond int64; approx holds the value as a float
  double approx = 0;
  int base = 10;
};

// A signed integer whose prefix gives the base: 0x/0X hexadecimal, 0o/0O octal, 0b/0B binary, a
// bare leading 0 octal, otherwise decimal. Underscores, when allowed, only between two digits.
std::optional<IntegerLiteral> ParseInteger(std::string_view s, bool allowUnderscores);
