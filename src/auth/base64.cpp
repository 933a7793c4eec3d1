// Strict standard base64 decoding of the Basic credential text.
#include "auth/base64.h"

#include <array>
#include <cstdint>

namespace auth {
namespace {

constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr std::array<int8_t, 256> kTable = makeTable();

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  if (!DecodeBase64Into(text, out)) return std::nullopt;
  return out;
}

bool DecodeBase64Into(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;     // sextets of the current group, most significant first
  int filled = 0;         // characters of the current group seen, "=" included
  int padding = 0;        // "=" seen in the current group
  bool finished = false;  // a padded group closes the text: nothing but CR/LF may follow

  for (char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    if (finished) return false;
    if (ch == '=') {
      // Padding may only fill the third and fourth places of a group.
      if (filled < 2) return false;
      ++padding;
      group <<= 6;
    } else {
      if (padding > 0) return false;
      const int8_t v = kTable[static_cast<unsigned char>(ch)];
      if (v == kInvalid) return false;
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    if (++filled == 4) {
      out.push_back(static_cast<char>(group >> 16));
      if (padding < 2) out.push_back(static_cast<char>(group >> 8));
      if (padding < 1) out.push_back(static_cast<char>(group));
      finished = padding > 0;
      group = 0;
      filled = 0;
      padding = 0;
    }
  }
  return filled == 0;
}

}  // namespace auth
