// The request-log stage: the line's fields, the duration text, the quoting of the path, colours.
#include "http/request_log.h"

#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "http/log_output.h"

namespace http {
namespace {

constexpr std::string_view kTag = "[PROXYDEALER] ";
constexpr std::string_view kReset = "\x1b[0m";
constexpr auto kLatencyCut = std::chrono::minutes(1);

std::string_view statusColour(int status) {
  if ((status >= 100 && status < 200) || (status >= 300 && status < 400)) return "\x1b[90;47m";
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

// Decodes one UTF-8 sequence at the front of s. An invalid sequence (bad lead byte, short,
// overlong, surrogate, beyond U+10FFFF) yields -1 with a width of 1, one byte at a time.
std::pair<std::int32_t, std::size_t> decodeRune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t len;
  std::int32_t r, min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < len) return {-1, 1};
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decodeRune(s).second);
    ++n;
  }
  return n;
}

std::string padLeft(std::string_view s, std::size_t width) {
  std::size_t n = runeCount(s);
  std::string out(n < width ? width - n : 0, ' ');
  out += s;
  return out;
}

std::string padRight(std::string_view s, std::size_t width) {
  std::size_t n = runeCount(s);
  std::string out(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

struct RuneRange {
  std::int32_t first, last;
};

// Code points that the character class tables call graphic but that do not show as themselves:
// spaces other than " ", invisible format characters and private-use characters.
constexpr RuneRange kInvisible[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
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

// The text in double quotes, with the quote, the backslash and everything that would not print
// as itself escaped, so that a log line stays one line and shows what was received.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, width] = decodeRune(s);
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
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x80) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
  }
  out += '"';
  return out;
}

// Appends the fraction v / 10^prec without trailing zeros (nor the point when nothing is left)
// and returns the integer part.
std::uint64_t appendFraction(std::string& digits, std::uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits += "." + frac;
  return v;
}

}  // namespace

std::string LogTime(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y/%m/%d - %H:%M:%S}", fmt::localtime(std::chrono::system_clock::to_time_t(t)));
}

bool ShouldColour(int fd) {
  const char* term = std::getenv("TERM");
  return ::isatty(fd) == 1 && (term == nullptr || std::string_view(term) != "dumb");
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // Unsigned, so that the most negative duration has a magnitude too.
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (negative) u = 0 - u;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  std::string text;
  if (u == 0) return "0s";
  if (u < kSecond) {
    std::string digits;
    std::string_view unit;
    int prec;
    if (u < 1'000) {
      prec = 0, unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    std::string frac;
    std::uint64_t whole = appendFraction(frac, u, prec);
    text = std::to_string(whole) + frac + std::string(unit);
  } else {
    std::string frac;
    std::uint64_t secs = appendFraction(frac, u, 9);
    text = std::to_string(secs % 60) + frac + "s";
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      text = std::to_string(mins % 60) + "m" + text;
      std::uint64_t hours = mins / 60;
      if (hours > 0) text = std::to_string(hours) + "h" + text;
    }
  }
  return negative ? "-" + text : text;
}

std::string FormatLogLine(const LogLine& line, bool colour) {
  std::chrono::nanoseconds latency = line.latency;
  if (latency > kLatencyCut) latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  std::string_view sColour = colour ? statusColour(line.status) : "";
  std::string_view mColour = colour ? methodColour(line.method) : "";
  std::string_view reset = colour ? kReset : "";

  std::string out;
  out.reserve(128 + line.pathAndQuery.size());
  out += kTag;
  out += LogTime(line.end);
  out += " |";
  out += sColour;
  out += ' ';
  out += padLeft(std::to_string(line.status), 3);
  out += ' ';
  out += reset;
  out += "| ";
  out += padLeft(FormatDuration(latency), 13);
  out += " | ";
  out += padLeft(line.clientIp, 15);
  out += " |";
  out += mColour;
  out += ' ';
  out += padRight(line.method, 7);
  out += ' ';
  out += reset;
  out += ' ';
  out += quote(line.pathAndQuery);
  out += '\n';
  for (std::size_t i = 0; i < line.errors.size(); ++i) {
    out += fmt::format("Error #{:02d}: {}\n", i + 1, line.errors[i].text);
    if (!line.errors[i].meta.empty()) out += fmt::format("     Meta: {}\n", line.errors[i].meta);
  }
  return out;
}

Stage RequestLogger(int fd, bool colour) {
  return [fd, colour](Context& ctx) -> boost::asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    // Taken before the chain runs: later stages may not change what the line reports as received.
    std::string pathAndQuery = ctx.path;
    if (!ctx.rawQuery.empty()) {
      pathAndQuery += '?';
      pathAndQuery += ctx.rawQuery;
    }

    co_await ctx.Next();

    LogLine line;
    line.end = std::chrono::system_clock::now();
    line.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    line.status = ctx.Status();
    line.clientIp = ctx.clientIp;
    line.method = ctx.method;
    line.pathAndQuery = std::move(pathAndQuery);
    line.errors = ctx.Errors();
    WriteAll(fd, FormatLogLine(line, colour));
  };
}

}  // namespace http
