// Quoting of outside text for log lines and error messages.
#include "base/quote.h"

#include <locale.h>
#include <wctype.h>

#include "base/text.h"

namespace {

void appendHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

struct RuneRange {
  std::int32_t first, last;
};

// Code points that the character class tables call graphic but that do not show as themselves:
// spaces other than " ", invisible format characters and private-use characters.
constexpr RuneRange kInvisible[] = {
    {0x00A0, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

bool isPrintable(std::int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  for (const RuneRange& range : kInvisible) {
    if (r >= range.first && r <= range.last) return false;
  }
  // The C.UTF-8 classification knows which code points are assigned and graphic.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return false;
  return ::iswgraph_l(static_cast<wint_t>(r), utf8) != 0;
}

}  // namespace

// The validity rule is text::Utf8SequenceLength's, so quoting, the JSON writer and the item
// decoder agree on which bytes are valid UTF-8.
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s) {
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) return {c0, 1};
  const std::size_t len = text::Utf8SequenceLength(s, 0);
  if (len == 0) return {-1, 1};
  std::int32_t r = c0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < len; ++i) r = (r << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {r, len};
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).second);
    ++n;
  }
  return n;
}

// The text in double quotes, with the quote, the backslash and everything that would not print
// as itself escaped, so that a log line stays one line and shows what was received.
std::string Quote(std::string_view s, std::size_t maxRunes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The common case, printable ASCII with nothing to escape and within the limit, in one copy.
  if (s.size() <= maxRunes) {
    bool plain = true;
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      plain &= (c >= 0x20) & (c < 0x7F) & (c != '"') & (c != '\\');
    }
    if (plain) {
      std::string quoted(s.size() + 2, '"');
      s.copy(quoted.data() + 1, s.size());
      return quoted;
    }
  }
  std::string out = "\"";
  for (std::size_t runes = 0; !s.empty() && runes < maxRunes; ++runes) {
    auto [r, width] = DecodeRune(s);
    std::string_view raw = s.substr(0, width);
    s.remove_prefix(width);
    if (r < 0) {
      auto byte = static_cast<unsigned char>(raw[0]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrintable(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x80) {
          appendHex(out, "\\x", static_cast<std::uint32_t>(r), 2);
        } else if (r < 0x10000) {
          appendHex(out, "\\u", static_cast<std::uint32_t>(r), 4);
        } else {
          appendHex(out, "\\U", static_cast<std::uint32_t>(r), 8);
        }
    }
  }
  out += '"';
  return out;
}
