// The request-log stage: the line's fields, the duration text, the quoting of the path, colours.
#include "http/request_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "base/quote.h"
#include "http/log_output.h"

namespace http {
namespace {

// Builds one access-log text per request and hands it to the descriptor's log output. The stage
// takes a start time and the path before it runs the rest of the chain, then fills a LogLine from
// what the chain left in the context. FormatLogLine turns that into padded columns, using the
// duration and colour helpers, and appends the recorded errors below. The formatting functions
// keep no state between calls, and colour is decided by the caller and passed in.
constexpr std::string_view kTag = "[PROXYDEALER] ";
constexpr std::string_view kReset = "\x1b[0m";
constexpr auto kLatencyCut = std::chrono::minutes(1);

// A status outside 100 to 499, not just 5xx, falls through to the last colour.
std::string_view statusColour(int status) {
  if ((status >= 100 && status < 200) || (status >= 300 && status < 400)) return "\x1b[90;47m";
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

// The match is case-sensitive; any other method gets the reset sequence, so its column stays
// uncoloured.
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

// Width is counted in runes, not bytes, because "µs" holds a two-byte character. Longer text is
// kept whole and pushes the later columns right.
void appendPadLeft(std::string& out, std::string_view s, std::size_t width) {
  const std::size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  out += s;
}

void appendPadRight(std::string& out, std::string_view s, std::size_t width) {
  const std::size_t n = RuneCount(s);
  out += s;
  if (n < width) out.append(width - n, ' ');
}

// Appends the fraction v / 10^prec without trailing zeros (nor the point when nothing is left)
// and returns the integer part.
std::uint64_t appendFraction(std::string& digits, std::uint64_t v, int prec) {
  // Digits come off the low end, so each is inserted at the front, and zeros are skipped until the
  // first nonzero digit. With v = 1500 and prec = 3 the digits are 0, 0, 5: ".5" is appended and 1
  // returned.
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

// An unset TERM does not rule colour out.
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
    // For 90.5 s this leaves ".5" and 90 whole seconds, giving "30.5s", then "1m30.5s".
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
  // Above one minute the fraction is cut, not rounded: 61.9 s prints as "1m1s", while exactly one
  // minute passes unchanged.
  if (latency > kLatencyCut) latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  std::string_view sColour = colour ? statusColour(line.status) : "";
  std::string_view mColour = colour ? methodColour(line.method) : "";
  std::string_view reset = colour ? kReset : "";

  std::string out;
  out.reserve(128 + line.pathAndQuery.size());
  out += kTag;
  AppendLogTime(out, line.end);
  out += " |";
  out += sColour;
  out += ' ';
  appendPadLeft(out, std::to_string(line.status), 3);
  out += ' ';
  out += reset;
  out += "| ";
  appendPadLeft(out, FormatDuration(latency), 13);
  out += " | ";
  appendPadLeft(out, line.clientIp, 15);
  out += " |";
  out += mColour;
  out += ' ';
  appendPadRight(out, line.method, 7);
  out += ' ';
  out += reset;
  out += ' ';
  out += Quote(line.pathAndQuery);
  out += '\n';
  for (std::size_t i = 0; i < line.errors.size(); ++i) {
    out += fmt::format("Error #{:02d}: {}\n", i + 1, line.errors[i].text);
    if (!line.errors[i].meta.empty()) out += fmt::format("     Meta: {}\n", line.errors[i].meta);
  }
  return out;
}

Stage RequestLogger(int fd, bool colour) {
  // The captures live in the lambda object, not in the coroutine frame, so the stage must outlive
  // every run it starts.
  return [fd, colour](Context& ctx) -> boost::asio::awaitable<void> {
    // The steady clock measures latency, so a change of the system time cannot distort it.
    const auto start = std::chrono::steady_clock::now();
    // Taken before the chain runs: later stages may not change what the line reports as received.
    std::string pathAndQuery = ctx.path;
    if (!ctx.rawQuery.empty()) {
      pathAndQuery += '?';
      pathAndQuery += ctx.rawQuery;
    }

    // An exception leaving this await skips the lines below and no log line is written, so a stage
    // that catches faults has to run inside this one.
    co_await ctx.Next();

    LogLine line;
    line.end = std::chrono::system_clock::now();
    line.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    line.status = ctx.Status();
    line.clientIp = ctx.clientIp;
    line.method = ctx.method;
    line.pathAndQuery = std::move(pathAndQuery);
    line.errors = ctx.Errors();
    // The request line and its error lines go out in one call, which keeps them together among
    // other requests' output.
    WriteLog(fd, FormatLogLine(line, colour));
  };
}

}  // namespace http
