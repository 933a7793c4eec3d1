// The fault-guard stage: a fault escaping a later stage ends that request, not the process.
#include "http/recovery.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <cctype>
#include <exception>
#include <string>

#include "http/log_output.h"
#include "http/throw_trace.h"

namespace http {
namespace {

constexpr std::string_view kBlockStart = "\n\n\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr int kInternalServerError = 500;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "content-TYPE" -> "Content-Type", so that names sort and compare as one spelling.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

// A value may not break the block's line structure.
std::string oneLine(std::string_view value) {
  std::string out(value);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// The request without its body, as it came in, with every credential replaced by "*".
std::string requestDump(const Context& ctx) {
  std::string target = ctx.rawPath;
  if (!ctx.rawQuery.empty()) target += "?" + ctx.rawQuery;
  std::vector<std::string> lines;
  lines.push_back(ctx.method + " " + target + " HTTP/1.1");
  if (std::string_view host = ctx.GetHeader("Host"); !host.empty()) lines.push_back("Host: " + oneLine(host));

  std::vector<std::pair<std::string, std::string_view>> headers;
  for (const Field& f : ctx.requestHeaders) {
    std::string name = canonicalName(f.name);
    if (name == "Host" || name == "Transfer-Encoding" || name == "Trailer") continue;
    headers.emplace_back(std::move(name), f.value);
  }
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : headers) {
    lines.push_back(name == "Authorization" ? name + ": *" : name + ": " + oneLine(value));
  }

  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  out += "\r\n";
  return out;
}

bool isBrokenConnection(std::string_view text) {
  std::string l = lower(text);
  return l.find("broken pipe") != std::string::npos || l.find("connection reset by peer") != std::string::npos;
}

// Where the fault was thrown when this thread recorded it; otherwise, said as such, where it was
// caught (a fault thrown on another thread, or not a std::exception).
std::string traceOf(const std::exception* e) {
  if (e) {
    if (auto thrown = ThrowTrace(*e)) return "thrown at:\n" + boost::stacktrace::to_string(*thrown);
  }
  return "caught at:\n" + boost::stacktrace::to_string(boost::stacktrace::stacktrace());
}

}  // namespace

Stage Recovery(int fd, bool debug) {
  return [fd, debug](Context& ctx) -> boost::asio::awaitable<void> {
    std::string fault;
    bool faulted = false;
    std::string trace;
    try {
      co_await ctx.Next();
    } catch (const std::exception& e) {
      faulted = true;
      fault = e.what();
      trace = traceOf(&e);
    } catch (...) {
      faulted = true;
      fault = "unknown fault";
      trace = traceOf(nullptr);
    }
    if (!faulted) co_return;

    const auto now = std::chrono::system_clock::now();
    std::string block(kBlockStart);
    block += fmt::format("{:%Y/%m/%d %H:%M:%S} ", fmt::localtime(std::chrono::system_clock::to_time_t(now)));
    if (isBrokenConnection(fault)) {
      // The client is gone: nothing can be answered, and the trace would say nothing new.
      block += fault + "\n" + requestDump(ctx) + std::string(kReset) + "\n";
      WriteLog(fd, block);
      ctx.AddError(fault);
      ctx.Abort();
      co_return;
    }
    block += "[Recovery] " + LogTime(now) + " panic recovered:\n";
    if (debug) block += requestDump(ctx) + "\n";
    block += fault + "\n";
    block += trace;
    block += kReset;
    block += "\n";
    WriteLog(fd, block);
    ctx.AbortWithStatus(kInternalServerError);
  };
}

}  // namespace http
