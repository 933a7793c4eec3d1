// The response head: status line, headers, Date and the server's own refusals, as text.
#include "http/response_head.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace http {

namespace {

// A whole reply with the status text as its body, closing the connection.
std::string refusal(std::string_view statusText) {
  std::string r = "HTTP/1.1 ";
  r += statusText;
  r += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  // The body is the status text itself, so its size is the exact length: "408 Request Timeout"
  // announces 19 and sends 19 bytes.
  r += std::to_string(statusText.size());
  r += "\r\n\r\n";
  r += statusText;
  return r;
}

}  // namespace

// The view points into this thread's buffer, which a later call on the same thread may overwrite,
// so callers copy it at once, as WriteReplyHead does.
std::string_view HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The initial -1 differs from the current time, so a thread's first call formats the text.
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[40];
  thread_local int length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm t{};
    ::gmtime_r(&now, &t);
    // A four-digit year gives 29 characters, which fits the 40-byte buffer with its terminator.
    length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7], t.tm_mday,
                           kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    cachedSecond = now;
  }
  return {text, static_cast<std::size_t>(length)};
}

bool BodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

bool IsTokenChar(unsigned char c) {
  // The range test below already rejects controls, space, DEL and bytes from 0x80 up; this list
  // removes the printable separators.
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

void AppendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  // Twelve bytes hold the longest int, "-2147483648", and its terminator.
  char digits[12];
  int n = std::snprintf(digits, sizeof digits, "%03d", status);
  out.append(digits, static_cast<std::size_t>(n));
  out += ' ';
  auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  if (known != boost::beast::http::status::unknown) {
    out += boost::beast::http::obsolete_reason(known);
  } else {
    out += "status code ";
    out.append(digits, static_cast<std::size_t>(n));
  }
  out += "\r\n";
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty()) return;
  // The whole name is checked before anything is appended, so a rejected header leaves out
  // untouched.
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  out += name;
  out += ": ";
  std::size_t at = out.size();
  out += value;
  // Only the bytes just appended are scanned, because the line ends already in out must survive.
  // Each break character becomes one space: "a\r\nb" turns into "a", two spaces, "b".
  for (std::size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out += "\r\n";
}

void WriteReplyHead(std::string& out, const ReplyHead& reply) {
  out.clear();
  AppendStatusLine(out, reply.status);
  if (reply.headers != nullptr) {
    for (const auto& [name, value] : *reply.headers) AppendHeader(out, name, value);
  }
  out += "Date: ";
  out += HttpDate();
  out += "\r\n";
  // A HEAD reply with bodySize 5 announces 5, but with 0 it stays silent rather than claim that
  // the body is empty.
  if (BodyAllowed(reply.status) && !(reply.headRequest && reply.bodySize == 0)) {
    out += "Content-Length: ";
    char digits[24];
    auto [end, err] = std::to_chars(digits, digits + sizeof digits, reply.bodySize);
    (void)err;
    out.append(digits, end);
    out += "\r\n";
  }
  if (reply.close) {
    out += "Connection: close\r\n";
  } else if (reply.version == 10) {
    // HTTP/1.0 closes by default, so staying open must be stated; HTTP/1.1 persists without a
    // header.
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

const std::string& RefusalFor(RequestReader::Status status) {
  // These statics are built once and live until exit, so refuseAndClose can keep pointing at the
  // text while its write is suspended.
  static const std::string kBadRequest = refusal("400 Bad Request");
  static const std::string kTooLarge = refusal("413 Request Entity Too Large");
  static const std::string kHeaderTooLarge = refusal("431 Request Header Fields Too Large");
  static const std::string kNotImplemented = refusal("501 Not Implemented");
  switch (status) {
    case RequestReader::Status::kHeaderTooLarge:
      return kHeaderTooLarge;
    case RequestReader::Status::kBodyTooLarge:
      return kTooLarge;
    case RequestReader::Status::kNotImplemented:
      return kNotImplemented;
    // kMalformed lands here.
    default:
      return kBadRequest;
  }
}

const std::string& TimeoutRefusal() {
  static const std::string kTimeout = refusal("408 Request Timeout");
  return kTimeout;
}

}  // namespace http
