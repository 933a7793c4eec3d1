// Compact JSON text writing: strings escaped so that the text is safe inside HTML and always
// valid UTF-8, integers in plain decimal.
#include "base/json.h"

#include <array>
#include <charconv>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\\ufffd";

// Bytes that leave the plain run: quote, backslash, controls, the HTML-sensitive three, and every
// byte of a multi-byte sequence (those are validated one sequence at a time).
constexpr std::array<bool, 256> makeSpecial() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = makeSpecial();

#ifdef __SSE2__
// A bit per byte of the 16 at p that is special. As signed bytes, every byte >= 0x80 is below
// 0x20 too, so one comparison covers controls and multi-byte sequences.
inline unsigned specialMask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The index of the first byte >= 0x80 in s at or after i, or s.size().
inline std::size_t skipAscii(std::string_view s, std::size_t i) {
#ifdef __SSE2__
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    if (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(v))) return i + static_cast<std::size_t>(__builtin_ctz(m));
    i += 16;
  }
#endif
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The index of the first special byte in s at or after i, or s.size().
inline std::size_t skipPlain(std::string_view s, std::size_t i) {
#ifdef __SSE2__
  const char* p = s.data();
  const std::size_t n = s.size();
  while (i + 16 <= n) {
    if (unsigned m = specialMask16(p + i)) return i + static_cast<std::size_t>(__builtin_ctz(m));
    i += 16;
  }
  // The rest as one last block ending at the end of s; hits before i do not count.
  if (i < n && n >= 16) {
    const std::size_t start = n - 16;
    const unsigned m = specialMask16(p + start) & (~0u << (i - start));
    return m == 0 ? n : start + static_cast<std::size_t>(__builtin_ctz(m));
  }
#endif
  while (i < s.size() && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void AppendValidUtf8(std::string& out, std::string_view s) {
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i = skipAscii(s, i + 1);
    } else if (std::size_t n = text::Utf8SequenceLength(s, i)) {
      i += n;
    } else {
      out.append(s.data() + run, i - run).append("\xEF\xBF\xBD");
      run = ++i;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

void AppendString(std::string& out, std::string_view s) {
  std::size_t i = skipPlain(s, 0);
  if (i == s.size()) {
    // The common case, text that needs no escaping: one append, quotes included.
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* d = out.data() + at;
    d[0] = '"';
    if (!s.empty()) std::memcpy(d + 1, s.data(), s.size());
    d[s.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes written as they are
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      i = skipPlain(s, i + 1);
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = text::Utf8SequenceLength(s, i);
      // U+2028 and U+2029 (E2 80 A8/A9) are valid but break JavaScript string literals.
      bool separator = n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
      if (n != 0 && !separator) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (separator) {
        out.append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(kReplacement);
        ++i;
      }
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes always hold an int64
  out.append(buf, end);
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  AppendInt(out_, v);
  return *this;
}

Writer& Writer::Raw(std::string_view jsonText) {
  beforeValue();
  out_.append(jsonText);
  return *this;
}

}  // namespace json
