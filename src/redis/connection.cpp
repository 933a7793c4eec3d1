// One connection to the Redis server: connect, handshake, and a command's round trip under deadlines.
#include "redis/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <charconv>

#include "base/host_port.h"
#include "base/quote.h"
#include "base/system_error_text.h"
#include "base/tcp_options.h"

namespace redis {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Failures arrive as a value in the result tuple instead of a thrown exception, so each co_await
// below can be unpacked and its code turned into an Error.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// System error texts in the lower-case style of network libraries ("connection refused").
std::string systemText(const error_code& ec) { return LowerFirst(ec.message()); }

// Matches only the expiry of the stream's own deadline. A connect or read that the operating
// system itself gives up on carries another code and is reported as kNetwork.
bool isTimeout(const error_code& ec) { return ec == boost::beast::error::timeout; }

}  // namespace

// Never fails outright: a bad address yields an Address whose error is set, and Connect returns
// that text before it touches the network.
Address ParseAddress(std::string_view address) {
  Address result;
  const auto split = SplitHostPort(address);
  if (!split) {
    result.error = "dial tcp: address " + std::string(address) + ": " + split.error();
    return result;
  }
  result.host = split.value().host;
  result.port = split.value().port;
  // Only a whole decimal number up to 65535 passes. "6379" is accepted; "6379x" stops before the
  // end, "70000" is too large, and "-1" or a service name does not parse as unsigned.
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(result.port.data(), result.port.data() + result.port.size(), port);
  if (result.port.empty() || ec != std::errc() || end != result.port.data() + result.port.size() || port > 65535) {
    result.error = "dial tcp: lookup tcp/" + result.port + ": unknown port";
  }
  return result;
}

Error OutOfStep(const resp::Reply* reply) {
  if (!reply) return Error{Failure::kNetwork, "redis: reply received with no command waiting for it"};
  return Error{Failure::kNetwork, "redis: reply out of step with its command: " + Quote(resp::HeaderLine(*reply), 100)};
}

Connection::Connection(asio::io_context& io) : stream_(io) {}

// Closing the stream completes operations still pending on it with an error, which is how a
// coroutine suspended in ReadSome or WriteAll gets to return. The shutdown result is ignored, as
// the peer may already be gone.
void Connection::Close() {
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

asio::awaitable<Error> Connection::Connect(const Address& address, std::chrono::milliseconds timeout,
                                           std::chrono::seconds keepAlive) {
  if (!address.error.empty()) co_return Error{Failure::kNetwork, address.error};
  // One deadline is shared by all endpoints and starts before the lookup. With a timeout of 5 s, a
  // lookup of 1 s and a first endpoint refused after 2 s, the second has 2 s left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Relies on ParseAddress having checked the port: with an empty error, stoul cannot throw and
  // the cast loses nothing.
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
                      "dial tcp: lookup " + address.host + ": " + (notFound ? "no such host" : systemText(rec))};
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  // Returned unchanged only when there is no endpoint to try; otherwise each failed attempt
  // overwrites the text, so the caller sees the last one.
  Error failure{Failure::kNetwork, "dial tcp: no addresses"};
  for (const auto& endpoint : endpoints) {
    stream_.expires_at(deadline);
    auto [cec] = co_await stream_.async_connect(endpoint, kUseTuple);
    if (!cec) {
      stream_.expires_never();
      auto& socket = stream_.socket();
      SetTcpOptions(socket.native_handle(), keepAlive);
      error_code ignored;
      const auto local = socket.local_endpoint(ignored);
      // Kept as text because the error texts still need both ends after the socket has closed,
      // when they can no longer be asked for.
      link_ = EndpointText(local) + "->" + EndpointText(endpoint);
      co_return Error{};
    }
    failure.text = "dial tcp " + EndpointText(endpoint) + ": " +
                   (isTimeout(cec) ? std::string("i/o timeout") : "connect: " + systemText(cec));
    stream_.close();
    // The deadline is common to all endpoints, so once it has passed the remaining ones would time
    // out at once.
    if (isTimeout(cec)) break;
  }
  co_return failure;
}

asio::awaitable<Error> Connection::Handshake(std::string_view password, std::int64_t db,
                                             std::chrono::milliseconds writeTimeout,
                                             std::chrono::milliseconds readTimeout) {
  // Replies are counted as commands are appended, so the loop below reads exactly as many as were
  // sent. The first error reply ends it, which may leave the select reply unread, so a connection
  // whose handshake failed must not be used for commands.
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
  // The buffer is shared with the next command, which would otherwise follow auth and select in
  // the same bytes. It may be cleared only now, as the write reads from it until it completes.
  out_.clear();
  if (wec) co_return writeFailure(wec);
  // Set once, outside the loop, so both replies together have to arrive within readTimeout.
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
  // Whatever arrived while no command was waiting would be read as this command's reply.
  error_code ignored;
  if (reader_.HasBuffered() || stream_.socket().available(ignored) > 0) {
    Close();
    co_return OutOfStep();
  }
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
        // The stream is out of step from here on.
        Close();
        co_return Error{Failure::kMalformed, reader_.Error()};
      case resp::Reader::Status::kIncomplete:
        break;
    }
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(in_), kUseTuple);
    if (ec) co_return readFailure(ec);
    reader_.Feed(in_.data(), n);
  }
}

asio::awaitable<Error> Connection::ReadSome() {
  // Goes to the socket beneath the stream, which bypasses the stream's deadline. The bytes land in
  // the same in_ and reader as readReply uses, so only one read may be in progress at a time.
  auto [ec, n] = co_await stream_.socket().async_read_some(asio::buffer(in_), kUseTuple);
  if (ec) co_return readFailure(ec);
  reader_.Feed(in_.data(), n);
  co_return Error{};
}

asio::awaitable<Error> Connection::WriteAll(std::string_view bytes) {
  // The bytes are not copied: the caller has to keep them alive and unchanged until this
  // completes, and must not start a second write meanwhile, or the two could interleave.
  auto [ec, written] = co_await asio::async_write(stream_.socket(), asio::buffer(bytes), kUseTuple);
  if (ec) co_return writeFailure(ec);
  co_return Error{};
}

Error Connection::writeFailure(const error_code& ec) {
  if (isTimeout(ec)) return WriteTimeout();
  return Error{Failure::kNetwork, "write tcp " + link_ + ": write: " + systemText(ec)};
}

Error Connection::readFailure(const error_code& ec) {
  if (isTimeout(ec)) return ReadTimeout();
  // The server closed the connection in an orderly way; the text is a bare "EOF", without the
  // link.
  if (ec == asio::error::eof) return Error{Failure::kNetwork, "EOF"};
  return Error{Failure::kNetwork, "read tcp " + link_ + ": read: " + systemText(ec)};
}

}  // namespace redis
