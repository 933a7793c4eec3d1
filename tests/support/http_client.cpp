// Test support: a small blocking HTTP/1.1 client over loopback, with a deadline on every read.
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace testsupport {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

// Tells a missing header from an empty one, for both of which Header returns "".
bool HttpResponse::HasHeader(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

HttpConnection::HttpConnection(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A constructor has no result to return, so a failed connect leaves fd_ at -1, which connected()
  // reports and Read answers with nullopt.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error; otherwise SIGPIPE could end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends what a single recv yields, which may be less than the caller needs, so callers loop.
// False stands alike for a passed deadline, a failed poll and a closed connection.
bool HttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpResponse> HttpConnection::Read(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  HttpResponse r;
  std::string head = buf_.substr(0, end);
  // Skips the four bytes of the blank line, so that buf_ starts at the body.
  buf_.erase(0, end + 4);
  std::size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  std::size_t sp1 = statusLine.find(' ');
  if (sp1 == std::string::npos) return std::nullopt;
  // In "HTTP/1.1 200 OK" sp1 is 8, so atoi starts at 9 and stops at the next space with 200; sp2
  // is 12 and the reason starts at 13.
  r.status = std::atoi(statusLine.c_str() + sp1 + 1);
  std::size_t sp2 = statusLine.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) r.reason = statusLine.substr(sp2 + 1);
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    // The head was cut before its final line break, so the last header has none and runs to the
    // end.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      // For a value of blanks alone the search gives npos, and erase then empties the string.
      v.erase(0, v.find_first_not_of(" \t"));
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  std::string te = r.Header("Transfer-Encoding");
  if (r.HasHeader("Content-Length")) {
    std::size_t len = std::stoul(r.Header("Content-Length"));
    while (buf_.size() < len) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
  } else if (iequals(te, "chunked")) {
    for (;;) {
      std::size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
      }
      // The size is hexadecimal, and stoul stops at the first other character, so an extension
      // after ";" is ignored.
      std::size_t len = std::stoul(buf_.substr(0, e), nullptr, 16);
      // Waits for the size line, the data and the line break after each. "5\r\nhello\r\n" has e =
      // 1 and len = 5, so it needs 10 bytes, and the data starts at 3.
      while (buf_.size() < e + 2 + len + 2) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body += buf_.substr(e + 2, len);
      buf_.erase(0, e + 2 + len + 2);
      if (len == 0) break;
    }
  } else if (r.status == 204 || r.status == 304 || r.status / 100 == 1) {
    // no body
  } else {
    while (fill(deadline)) {
    }
    r.body = std::move(buf_);
    // A moved-from string has unspecified contents, so it is emptied explicitly.
    buf_.clear();
  }
  return r;
}

// Data that arrives before the close is thrown away and does not reach buf_. End of stream and a
// recv error, such as a reset, both count as closed.
bool HttpConnection::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}

std::optional<HttpResponse> Get(unsigned short port, std::string_view target, const std::vector<std::string>& headers,
                                std::chrono::milliseconds timeout) {
  HttpConnection c(port);
  if (!c.connected()) return std::nullopt;
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (auto& h : headers) req += h + "\r\n";
  req += "Connection: close\r\n\r\n";
  if (!c.SendRaw(req)) return std::nullopt;
  return c.Read(timeout);
}

std::string Base64(std::string_view raw) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i, not subtracting from size(), keeps the unsigned arithmetic from wrapping on
  // inputs shorter than two bytes.
  for (; i + 2 < raw.size(); i += 3) {
    // Three bytes form 24 bits, read off as four groups of six. The casts keep bytes above 127
    // from being sign-extended over their neighbours.
    unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8 | (unsigned char)raw[i + 2];
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == raw.size()) {
    unsigned v = (unsigned char)raw[i] << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == raw.size()) {
    // Two bytes left give three characters and one pad: "Ma" is 010011 010110 0001, filled with
    // two zero bits, hence 19, 22, 4 and "TWE=".
    unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string BasicAuthHeader(std::string_view user, std::string_view password) {
  return "Authorization: Basic " + Base64(std::string(user) + ":" + std::string(password));
}

}  // namespace testsupport
