// One connection to the Redis server: connect, handshake, and a command's round trip under deadlines.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "redis/resp.h"

namespace redis {

// How an operation failed; decides whether a command is tried again and whether its connection is kept.
enum class Failure : std::uint8_t {
  kNone,
  kNetwork,      // failed connect, end of stream, reset: the connection is gone
  kSuspended,    // no connect tried, as connects keep failing: fails at once with the last connect error
  kTimeout,      // a deadline passed; the connection is closed, as a written command cannot be unsent
  kMalformed,    // a reply that is not RESP, or not of the shape the command expects
  kServer,       // an error reply
  kNil,          // a nil reply
  kPoolTimeout,  // no connection became free within the pool time-out
  kAbandoned,    // the caller was cancelled (its client has gone) before the command finished
};

struct Error {
  Failure kind = Failure::kNone;
  std::string text;
  explicit operator bool() const { return kind != Failure::kNone; }
};

// A "host:port" setting split the way a dialer reads it; error is the text every dial then fails with.
struct Address {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  std::string error;
};
Address ParseAddress(std::string_view address);

// A connection whose replies no longer match its commands: a reply came with no command waiting
// for it (reply null), or one of a type its command cannot return. Every later reply would go to
// the wrong caller, so the connection is closed and its commands fail as on a lost connection,
// which the usual retries then send again.
Error OutOfStep(const resp::Reply* reply = nullptr);

class Connection {
 public:
  explicit Connection(boost::asio::io_context& io);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves and connects within timeout; sets TCP keep-alive to keepAlive and disables Nagle.
  boost::asio::awaitable<Error> Connect(const Address& address, std::chrono::milliseconds timeout,
                                        std::chrono::seconds keepAlive);
  // auth (when password is set) and select (when db > 0) in one write, auth first; their replies
  // are read within readTimeout. An error reply is returned as a kServer failure.
  boost::asio::awaitable<Error> Handshake(std::string_view password, std::int64_t db,
                                          std::chrono::milliseconds writeTimeout,
                                          std::chrono::milliseconds readTimeout);
  // Writes the command bytes in Out() and reads one reply into Reply(). An error reply is a
  // success here: the caller decides what it means. Bytes that arrived before the command was
  // written fail it as OutOfStep, and a malformed reply closes the connection.
  boost::asio::awaitable<Error> RoundTrip(std::chrono::milliseconds writeTimeout,
                                          std::chrono::milliseconds readTimeout);

  // For a pipeline, which reads and writes at once and keeps its own deadlines: these run with
  // no deadline of the stream's, and a Close ends them.
  // Reads what has arrived and feeds it to the reply reader; Next() then yields the replies.
  boost::asio::awaitable<Error> ReadSome();
  resp::Reader::Status Next() { return reader_.Next(); }
  void PackArrays() { reader_.PackArrays(true); }
  const std::string& MalformedText() const { return reader_.Error(); }
  boost::asio::awaitable<Error> WriteAll(std::string_view bytes);
  // The texts of a passed deadline, naming the connection as the read and write failures do.
  Error ReadTimeout() const { return Error{Failure::kTimeout, "read tcp " + link_ + ": i/o timeout"}; }
  Error WriteTimeout() const { return Error{Failure::kTimeout, "write tcp " + link_ + ": i/o timeout"}; }

  // The command buffer, reused from command to command.
  std::string& Out() { return out_; }
  resp::Reply& Reply() { return reader_.Reply(); }
  // Bytes arrived beyond the last reply: with one command in flight they mean the stream is out of step.
  bool HasBuffered() const { return reader_.HasBuffered(); }
  bool IsOpen() const { return stream_.socket().is_open(); }
  void Close();

  // When the pool last handed the connection back; idle connections are closed by its age.
  std::chrono::steady_clock::time_point LastUsed() const { return lastUsed_; }
  void MarkUsed(std::chrono::steady_clock::time_point when) { lastUsed_ = when; }

 private:
  static constexpr std::size_t kReadBufferSize = 16 * 1024;

  boost::asio::awaitable<Error> readReply();
  Error writeFailure(const boost::system::error_code& ec);
  Error readFailure(const boost::system::error_code& ec);

  boost::beast::tcp_stream stream_;
  resp::Reader reader_;
  std::string out_;
  std::string link_;  // "local->remote", as error texts name the connection
  std::array<char, kReadBufferSize> in_;
  std::chrono::steady_clock::time_point lastUsed_;
};

}  // namespace redis
