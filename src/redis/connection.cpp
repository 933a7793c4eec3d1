// One connection to the Redis server: connect, handshake, and a command's round trip under deadlines.
#include "redis/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <cctype>
#include <charconv>

namespace redis {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.to_string();
  const std::string port = std::to_string(endpoint.port());
  return address.is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

// System error texts in the lower-case style of network libraries ("connection refused").
std::string SystemText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool isTimeout(const error_code& ec) { return ec == boost::beast::error::timeout; }

}  // namespace

Address ParseAddress(std::string_view address) {
  Address result;
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    result.error = "dial tcp: address " + std::string(address) + ": missing port in address";
    return result;
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    result.error = "dial tcp: address " + std::string(address) + ": too many colons in address";
    return result;
  }
  result.host = host;
  result.port = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(result.port.data(), result.port.data() + result.port.size(), port);
  if (result.port.empty() || ec != std::errc() || end != result.port.data() + result.port.size() || port > 65535) {
    result.error = "dial tcp: lookup tcp/" + result.port + ": unknown port";
  }
  return result;
}

Connection::Connection(asio::io_context& io) : stream_(io) {}

void Connection::Close() {
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

asio::awaitable<Error> Connection::Connect(const Address& address, std::chrono::milliseconds timeout,
                                           std::chrono::seconds keepAlive) {
  if (!address.error.empty()) co_return Error{Failure::kNetwork, address.error};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const unsigned short port = static_cast<unsigned short>(std::stoul(address.port));

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const auto literal = asio::ip::make_address(address.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    // Name lookup runs on the resolver's own thread, so it never blocks the worker.
    tcp::resolver resolver(stream_.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(address.host, address.port, kUseTuple);
    if (rec) {
      const bool notFound = rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again;
      co_return Error{Failure::kNetwork,
                      "dial tcp: lookup " + address.host + ": " + (notFound ? "no such host" : SystemText(rec))};
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  Error failure{Failure::kNetwork, "dial tcp: no addresses"};
  for (const auto& endpoint : endpoints) {
    stream_.expires_at(deadline);
    auto [cec] = co_await stream_.async_connect(endpoint, kUseTuple);
    if (!cec) {
      stream_.expires_never();
      auto& socket = stream_.socket();
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
      const int seconds = static_cast<int>(keepAlive.count());
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof(seconds));
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof(seconds));
#endif
      const auto local = socket.local_endpoint(ignored);
      link_ = FormatEndpoint(local) + "->" + FormatEndpoint(endpoint);
      co_return Error{};
    }
    failure.text = "dial tcp " + FormatEndpoint(endpoint) + ": " +
                   (isTimeout(cec) ? std::string("i/o timeout") : "connect: " + SystemText(cec));
    stream_.close();
    if (isTimeout(cec)) break;
  }
  co_return failure;
}

asio::awaitable<Error> Connection::Handshake(std::string_view password, std::int64_t db,
                                             std::chrono::milliseconds writeTimeout,
                                             std::chrono::milliseconds readTimeout) {
  out_.clear();
  int replies = 0;
  if (!password.empty()) {
    resp::AppendCommand(out_, {"auth", password});
    ++replies;
  }
  if (db > 0) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), db).ptr;
    resp::AppendCommand(out_, {"select", std::string_view(digits, static_cast<std::size_t>(end - digits))});
    ++replies;
  }
  if (replies == 0) co_return Error{};

  stream_.expires_after(writeTimeout);
  auto [wec, written] = co_await asio::async_write(stream_, asio::buffer(out_), kUseTuple);
  out_.clear();
  if (wec) co_return writeFailure(wec);
  stream_.expires_after(readTimeout);
  for (int i = 0; i < replies; ++i) {
    Error failure = co_await readReply();
    if (failure) co_return failure;
    if (Reply().type == resp::ReplyType::kError) co_return Error{Failure::kServer, std::move(Reply().str)};
  }
  stream_.expires_never();
  co_return Error{};
}

asio::awaitable<Error> Connection::RoundTrip(std::chrono::milliseconds writeTimeout,
                                             std::chrono::milliseconds readTimeout) {
  stream_.expires_after(writeTimeout);
  auto [wec, written] = co_await asio::async_write(stream_, asio::buffer(out_), kUseTuple);
  if (wec) co_return writeFailure(wec);
  stream_.expires_after(readTimeout);
  Error failure = co_await readReply();
  if (!failure) stream_.expires_never();
  co_return failure;
}

asio::awaitable<Error> Connection::readReply() {
  for (;;) {
    switch (reader_.Next()) {
      case resp::Reader::Status::kReply:
        co_return Error{};
      case resp::Reader::Status::kMalformed:
        co_return Error{Failure::kMalformed, reader_.Error()};
      case resp::Reader::Status::kIncomplete:
        break;
    }
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(in_), kUseTuple);
    if (ec) co_return readFailure(ec);
    reader_.Feed(in_.data(), n);
  }
}

Error Connection::writeFailure(const error_code& ec) {
  if (isTimeout(ec)) return Error{Failure::kTimeout, "write tcp " + link_ + ": i/o timeout"};
  return Error{Failure::kNetwork, "write tcp " + link_ + ": write: " + SystemText(ec)};
}

Error Connection::readFailure(const error_code& ec) {
  if (isTimeout(ec)) return Error{Failure::kTimeout, "read tcp " + link_ + ": i/o timeout"};
  if (ec == asio::error::eof) return Error{Failure::kNetwork, "EOF"};
  return Error{Failure::kNetwork, "read tcp " + link_ + ": read: " + SystemText(ec)};
}

}  // namespace redis
