// Reading integer literals with their base prefix, overflow noted rather than wrapped.
#include "settings/integer_literal.h"

#include <limits>

#include "base/text.h"

// Strips the sign and base prefix, then accumulates the digits twice: exactly in an unsigned
// magnitude and roughly in a floating value that survives overflow. Malformed text gives nullopt,
// whereas a well-formed number out of range is returned with overflow set.
std::optional<IntegerLiteral> ParseInteger(std::string_view s, bool allowUnderscores) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char prefix = text::FoldAscii(s[1]);  // as setting names, ASCII letters only
    base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 0;
    if (base != 0) {
      s.remove_prefix(2);
    } else {
      base = 8;  // a bare leading 0: the 0 is itself an octal digit
    }
  }
  // Catches a lone sign and a bare prefix such as "0x".
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  IntegerLiteral out;
  long double approx = 0;
  bool afterDigit = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!allowUnderscores || !afterDigit || i + 1 == s.size()) return std::nullopt;
      afterDigit = false;
      continue;
    }
    int d = text::HexValue(s[i]);
    if (d < 0 || d >= base) return std::nullopt;
    afterDigit = true;
    approx = approx * base + d;
    if (!out.overflow) {
      // Tests before multiplying, so magnitude never passes 2^63. After overflow the loop still
      // runs, to validate the remaining digits and complete approx.
      if (magnitude > (kMaxMagnitude - d) / base) {
        out.overflow = true;
      } else {
        magnitude = magnitude * base + d;
      }
    }
  }
  // 2^63 itself fits only when negative.
  if (magnitude > (negative ? kMaxMagnitude : kMaxMagnitude - 1)) out.overflow = true;
  out.approx = static_cast<double>(negative ? -approx : approx);
  out.base = base;
  if (negative) {
    // The minimum is special because its positive counterpart does not fit int64_t.
    out.value = magnitude == kMaxMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  } else {
    out.value = static_cast<int64_t>(magnitude);
  }
  return out;
}
