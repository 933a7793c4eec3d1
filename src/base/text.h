// Small byte-level text helpers shared by the parsers: hex digits, ASCII case folding,
// percent-decoding and UTF-8 sequence validity.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An ASCII upper-case letter in lower case; every other byte (UTF-8 ones included) unchanged.
constexpr char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equality with ASCII letters compared without regard to case; other bytes must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// What a "+" stands for: itself in a path, a space in a query component.
enum class Plus { kLiteral, kSpace };

// Decodes each %XX to its byte (and "+" as plus says) into out; false on a "%" not followed by two
// hex digits, out then holding an unspecified prefix.
bool PercentDecode(std::string_view in, std::string& out, Plus plus);

// The length of the valid UTF-8 sequence starting at s[i] (i < s.size()), or 0 when s[i] is
// ASCII or starts no valid sequence: overlong forms, surrogates, code points above U+10FFFF and
// cut-short sequences are invalid. An invalid sequence is thus one byte to skip or replace.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// Whether all of s is valid UTF-8.
bool IsValidUtf8(std::string_view s);

}  // namespace text
