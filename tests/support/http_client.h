// Test support: a small blocking HTTP/1.1 client over loopback, with a deadline on every read.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of the header (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One connection to 127.0.0.1:port.
class HttpConnection {
 public:
  explicit HttpConnection(unsigned short port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool SendRaw(std::string_view bytes);
  // Reads one response (Content-Length, chunked, or until close). nullopt on timeout or when the
  // connection closed before a complete response.
  std::optional<HttpResponse> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer has closed the connection (reads EOF) within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

// GET target with optional extra header lines ("Name: value"), on a new connection.
std::optional<HttpResponse> Get(unsigned short port, std::string_view target,
                                const std::vector<std::string>& headers = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// "Authorization: Basic base64(user:password)"
std::string BasicAuthHeader(std::string_view user, std::string_view password);
std::string Base64(std::string_view raw);

}  // namespace testsupport
