// In-process tests of the HTTP server over loopback: keep-alive, pipelining, the header limit,
// refusals, client address, HEAD, listen errors and graceful shutdown.
#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpConnection;
using testsupport::HttpResponse;

// 1,052,672 bytes. It has to equal the header limit the server applies, or the test at the exact
// limit fails.
constexpr std::size_t kLimit = (1u << 20) + 4096;

// extra holds whole header lines, each with its own CRLF; the blank line that ends the head is
// added here.
std::string request(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// Suspends the coroutine and leaves its worker thread free for other connections, which a blocking
// sleep would not do.
boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Everything a raw socket receives until the peer closes (or the timeout).
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout) {
  std::string all;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms so that the deadline is looked at again even when nothing arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means that the peer closed its side, a negative value an error such as a reset. Both
    // end the reading and keep what came before.
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

// One request over a fresh connection to addr (IPv4 or IPv6 loopback); the raw answer.
std::string exchangeRaw(int family, unsigned short port, const std::string& bytes) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  // Failures come back as marker texts rather than an assertion, so the caller's comparison fails
  // and prints the marker.
  if (fd < 0) return "<no socket>";
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::string out = "<no connection>";
  // The whole request has to go out in one send. It should also make the server close the
  // connection, by Connection: close or by a refusal; otherwise the reading lasts the full 5
  // seconds.
  if (rc == 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    out = readUntilClosed(fd, 5s);
  }
  ::close(fd);
  return out;
}

bool ipv6LoopbackAvailable() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Port 0 asks for any free port, so the bind fails only for reasons other than a port in use,
  // such as a machine without ::1.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Each test gets its own engine, two workers and, after Start, a server whose ListenAndServe
// blocks on thread_. A test that shuts the server down itself must join thread_ as well, or
// TearDown calls Shutdown a second time.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Group& g = engine_.MakeGroup("/", {});
    // A handler that awaits nothing still needs co_return: that is what makes the lambda a
    // coroutine.
    g.GET("/hello", "hello", [](http::Context& c) -> boost::asio::awaitable<void> {
      c.Write(200, "text/plain", "hello");
      co_return;
    });
    // The request as the pipeline sees it.
    g.GET("/echo/:rest", "echo", [](http::Context& c) -> boost::asio::awaitable<void> {
      // Parts are joined by bars, so a test sees in one string the client address, the decoded
      // path, the path as sent, the raw query and one header.
      c.Write(
          200, "text/plain",
          c.clientIp + "|" + c.path + "|" + c.rawPath + "|" + c.rawQuery + "|" + std::string(c.GetHeader("x-test")));
      co_return;
    });
    g.GET("/header", "header", [](http::Context& c) -> boost::asio::awaitable<void> {
      // Copies a decoded query value into a header, so percent-encoded line breaks from the client
      // reach the header writer.
      c.SetHeader("X-Echo", c.Query("v", ""));
      c.Write(200, "text/plain", "ok");
      co_return;
    });
    g.GET("/slow", "slow", [this](http::Context& c) -> boost::asio::awaitable<void> {
      // Set before the wait, so a test can tell that the request is in its handler and not still
      // on its way.
      started_ = true;
      co_await sleepFor(500ms);
      c.Write(200, "text/plain", "slow");
    });
    g.GET("/big", "big", [](http::Context& c) -> boost::asio::awaitable<void> {
      c.Write(200, "text/plain", std::string(10u << 20, 'b'));
      co_return;
    });
    g.GET("/never", "never", [this](http::Context& c) -> boost::asio::awaitable<void> {
      started_ = true;
      // Far longer than a test runs, so the coroutine is still suspended when the fixture is
      // destroyed.
      co_await sleepFor(1h);
      c.Write(200, "text/plain", "never");
    });
    // Runs after all routes are in place, so they are not changed while requests are served.
    workers_.Start();
  }

  void TearDown() override {
    // False for tests that joined thread_ themselves or did not start a server, where server_ may
    // be null. The join is needed because destroying a joinable std::thread ends the program.
    if (thread_.joinable()) {
      server_->Shutdown(std::chrono::steady_clock::now() + 2s);
      thread_.join();
    }
  }

  // Starts a server on host and port "0"; false if it did not come up.
  bool Start(std::string host = "127.0.0.1", std::chrono::milliseconds readTimeout = 60s) {
    http::ServerOptions o;
    o.host = std::move(host);
    // Port "0" lets the system choose a free port, so tests can run side by side.
    o.port = "0";
    o.readTimeout = readTimeout;
    server_ = std::make_unique<http::Server>(workers_, engine_, o);
    // Shared with the thread, as the promise has to outlive this function: it is set only when
    // ListenAndServe returns.
    auto result = std::make_shared<std::promise<std::string>>();
    listenResult_ = result->get_future();
    thread_ = std::thread([this, result] { result->set_value(server_->ListenAndServe()); });
    // BoundPort turns from 0 to the chosen port once the server listens. If listening fails it
    // stays 0 and the wait ends after 5 seconds.
    return testsupport::Eventually([&] { return server_->BoundPort() != 0; }, 5s);
  }
  unsigned short port() const { return server_->BoundPort(); }

  // Declared so that sessions die with the workers, before the engine and flag they point to.
  std::atomic<bool> started_{false};
  http::Engine engine_{http::Mode::kTest};
  Workers workers_{2};
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  // Becomes ready when ListenAndServe returns, with an empty text for a normal stop. Its value can
  // be taken only once.
  std::future<std::string> listenResult_;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  ASSERT_TRUE(Start());
  HttpConnection c(port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.SendRaw(request("/hello")));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->Header("Content-Length"), "5");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain");
    EXPECT_FALSE(r->Header("Date").empty());
    // Staying open is the default of HTTP/1.1, so the reply does not mention it.
    EXPECT_FALSE(r->HasHeader("Connection"));
  }
  // A request body is read and dropped; the connection goes on with the next request.
  ASSERT_TRUE(c.SendRaw("GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\nignored" + request("/echo/b")));
  auto first = c.Read();
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(second->body, "127.0.0.1|/echo/b|/echo/b||");
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  ASSERT_TRUE(Start());
  HttpConnection c(port());
  // The first request takes 500 ms while the rest are already waiting, so answering whichever is
  // ready first would break the order. The 404 in the middle must leave the connection open.
  ASSERT_TRUE(c.SendRaw(request("/slow") + request("/echo/1?n=1") + request("/missing") +
                        request("/echo/2", "Connection: close\r\n")));
  auto slow = c.Read();
  auto one = c.Read();
  auto missing = c.Read();
  auto two = c.Read();
  ASSERT_TRUE(slow && one && missing && two);
  EXPECT_EQ(slow->body, "slow");
  EXPECT_EQ(one->body, "127.0.0.1|/echo/1|/echo/1|n=1|");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(two->body, "127.0.0.1|/echo/2|/echo/2||");
  EXPECT_EQ(two->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(2s));
}

TEST_F(ServerTest, StagesSeeTheDecodedPathRawQueryTrimmedHeadersAndClientAddress) {
  ASSERT_TRUE(Start());
  auto r = testsupport::Get(port(), "/echo/a%20b%3Fc?x=%41&y", {"X-Test: \t padded value \t"});
  ASSERT_TRUE(r);
  // The target is split before it is decoded, so the escaped question mark becomes part of the
  // path and does not start the query. The query keeps its %41. The handler asks for "x-test", so
  // header names are found in any letter case.
  EXPECT_EQ(r->body, "127.0.0.1|/echo/a b?c|/echo/a%20b%3Fc|x=%41&y|padded value");
}

TEST_F(ServerTest, HeaderBlockAtTheLimitPassesAndOneByteMoreGets431AndClose) {
  ASSERT_TRUE(Start());
  // A request whose header block is exactly size bytes, in fields of at most 30000 bytes.
  auto withBlockSize = [](std::size_t size) {
    std::string r = "GET /hello HTTP/1.1\r\nHost: test\r\n";
    std::size_t left = size - r.size() - 2;  // the final blank line
    for (int i = 0; left > 0; ++i) {
      std::string name = "X-Fill-" + std::to_string(i) + ": ";
      std::size_t overhead = name.size() + 2;
      // A full 30,000 bytes are used only if enough is left for another field; otherwise this
      // field takes all that remains. For these sizes left therefore ends at exactly 0 and does
      // not wrap. The first name costs 12 bytes with its line end.
      std::size_t value = left > 30000 + 2 * overhead ? 30000 : left - overhead;
      r += name + std::string(value, 'f') + "\r\n";
      left -= overhead + value;
    }
    r += "\r\n";
    EXPECT_EQ(r.size(), size);
    return r;
  };

  HttpConnection ok(port());
  ASSERT_TRUE(ok.SendRaw(withBlockSize(kLimit)));
  auto r = ok.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // A new connection, so the refusal comes from the size of this block alone.
  HttpConnection over(port());
  ASSERT_TRUE(over.SendRaw(withBlockSize(kLimit + 1)));
  auto refused = over.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  EXPECT_EQ(refused->reason, "Request Header Fields Too Large");
  EXPECT_EQ(refused->body, "431 Request Header Fields Too Large");
  EXPECT_EQ(refused->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused->Header("Connection"), "close");
  EXPECT_TRUE(over.WaitClosed(2s));
}

TEST_F(ServerTest, OneFieldOfHundredKilobytesIsServedWithoutHarm) {
  ASSERT_TRUE(Start());
  std::string big(100 * 1024, 'c');
  HttpConnection c(port());
  ASSERT_TRUE(c.SendRaw(request("/echo/big", "X-Test: " + big + "\r\n")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The value comes back whole, which shows that no part was cut off or overwritten on its way
  // through the handler.
  EXPECT_EQ(r->body, "127.0.0.1|/echo/big|/echo/big||" + big);
  // The same connection and new ones go on being served.
  ASSERT_TRUE(c.SendRaw(request("/hello")));
  ASSERT_TRUE(c.Read());
  auto next = testsupport::Get(port(), "/hello");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  ASSERT_TRUE(Start());
  // A bad escape or a relative target passes as a request line and fails only when the path is
  // worked out, yet gets the same answer. 9,000,000 is over the 8,388,608 bytes allowed for a
  // body. That last case names no Host and still expects 413, so the length has to be judged
  // first.
  struct Case {
    const char* bytes;
    const char* answer;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "400 Bad Request"},
      {"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nContent-Length: 9000000\r\n\r\n", "413 Request Entity Too Large"},
  };
  for (const Case& k : cases) {
    HttpConnection c(port());
    ASSERT_TRUE(c.SendRaw(k.bytes));
    auto r = c.Read();
    ASSERT_TRUE(r) << k.bytes;
    EXPECT_EQ(r->body, k.answer) << k.bytes;
    EXPECT_EQ(std::to_string(r->status) + " " + r->reason, k.answer);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(2s)) << k.bytes;
  }
  // A request cut off by the end of the peer's side is refused the same way.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The head stops in the middle of a field. Closing only the sending side tells the server that
  // no more will come, while the answer can still be read on the same socket.
  std::string partial = "GET /hello HTTP/1.1\r\nHost:";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  ::shutdown(fd, SHUT_WR);
  std::string answer = readUntilClosed(fd, 5s);
  ::close(fd);
  // rfind from position 0 tests whether the text starts with the given line.
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
}

TEST_F(ServerTest, HeadGetsHeadersWithoutBody) {
  ASSERT_TRUE(Start());
  std::string raw = exchangeRaw(AF_INET, port(), "HEAD /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The route exists for GET only and methods are matched exactly, so HEAD gets a 404.
  EXPECT_EQ(raw.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nContent-Length: 18\r\n"), std::string::npos) << raw;
  ASSERT_GE(raw.size(), 4u);
  // The head announces 18 bytes, but the answer ends with the blank line, so none of them were
  // sent.
  EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n") << raw;
}

TEST_F(ServerTest, LineBreaksInHeaderValuesCannotSplitTheResponse) {
  ASSERT_TRUE(Start());
  auto r = testsupport::Get(port(), "/header?v=a%0D%0ASet-Cookie:%20evil=1%0D%0A%0D%0Abody");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->HasHeader("Set-Cookie"));
  // Each CR and LF turns into one space: two after the a, four before "body". Nothing the client
  // sent starts a new line.
  EXPECT_EQ(r->Header("X-Echo"), "a  Set-Cookie: evil=1    body");
  EXPECT_EQ(r->body, "ok");
}

TEST_F(ServerTest, AllInterfacesServeIpv4AndIpv6ClientsWithCanonicalAddresses) {
  // An empty host stands for all interfaces, so one port has to serve both address families.
  ASSERT_TRUE(Start(""));
  // Connection: close ends the reading as soon as the answer is complete.
  std::string v4 = exchangeRaw(AF_INET, port(), request("/echo/4", "Connection: close\r\n"));
  EXPECT_NE(v4.find("\r\n\r\n127.0.0.1|/echo/4|"), std::string::npos) << v4;
  // Skipped only after the IPv4 half has been checked, so that half counts on every machine.
  if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback here";
  std::string v6 = exchangeRaw(AF_INET6, port(), request("/echo/6", "Connection: close\r\n"));
  EXPECT_NE(v6.find("\r\n\r\n::1|/echo/6|"), std::string::npos) << v6;
}

TEST_F(ServerTest, ListenErrorsAreReturnedAsText) {
  ASSERT_TRUE(Start());
  // The port the fixture's server holds is the one sure to be in use.
  const std::string inUse = std::to_string(port());
  struct Case {
    // Hosts are given without brackets. One that contains a colon is put in brackets for the
    // message, so "[::1]" shows up as [[::1]]:0 and is refused.
    const char* host;
    std::string port;
    std::string error;
  } cases[] = {
      {"127.0.0.1", inUse, "listen tcp 127.0.0.1:" + inUse + ": bind: address already in use"},
      {"127.0.0.1", "80a", "listen tcp: address 80a: unknown port"},
      {"127.0.0.1", "65536", "listen tcp: address 65536: invalid port"},
      {"[::1]", "0", "listen tcp: address [[::1]]:0: missing port in address"},
      {"a]", "0", "listen tcp: address a]:0: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    // Shares the workers and engine with the running server, so a failed start must leave both
    // usable. ListenAndServe can be called directly because each case returns at once.
    http::Server other(workers_, engine_, http::ServerOptions{c.host, c.port});
    EXPECT_EQ(other.ListenAndServe(), c.error) << c.host << " " << c.port;
    EXPECT_EQ(other.BoundPort(), 0);
  }
  // The first server is unaffected.
  EXPECT_TRUE(testsupport::Get(port(), "/hello"));
}

TEST_F(ServerTest, ShutdownFinishesTheRequestInFlightAndClosesEverythingElse) {
  ASSERT_TRUE(Start());
  // This connection has finished one request and waits for the next, which makes it idle and free
  // to be closed at once.
  HttpConnection idle(port());
  ASSERT_TRUE(idle.SendRaw(request("/hello")));
  ASSERT_TRUE(idle.Read());

  HttpConnection busy(port());
  ASSERT_TRUE(busy.SendRaw(request("/slow")));
  // Without this wait the stop could come before the slow request has reached its handler.
  ASSERT_TRUE(testsupport::Eventually([&] { return started_.load(); }, 5s));

  // Shutdown blocks until the connections are done, so it runs on another thread while this one
  // watches what clients see.
  auto shutdown =
      std::async(std::launch::async, [&] { return server_->Shutdown(std::chrono::steady_clock::now() + 10s); });
  // While the slow request still runs: the listener is gone and the idle connection is closed.
  EXPECT_TRUE(testsupport::Eventually([&] { return !HttpConnection(port()).connected(); }, 2s));
  EXPECT_TRUE(idle.WaitClosed(2s));

  auto r = busy.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  // The client did not ask for it: the server adds the header because it is stopping.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed(2s));
  // True means that everything ended before the deadline, and the empty text below means that
  // ListenAndServe stopped without an error.
  EXPECT_TRUE(shutdown.get());
  ASSERT_EQ(listenResult_.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(listenResult_.get(), "");
  thread_.join();
}

TEST_F(ServerTest, ShutdownGivesUpAtTheDeadlineWhileARequestNeverFinishes) {
  ASSERT_TRUE(Start());
  HttpConnection stuck(port());
  ASSERT_TRUE(stuck.SendRaw(request("/never")));
  ASSERT_TRUE(testsupport::Eventually([&] { return started_.load(); }, 5s));
  // False reports that a request was still running at the deadline.
  EXPECT_FALSE(server_->Shutdown(std::chrono::steady_clock::now() + 300ms));
  // ListenAndServe still returns after a failed stop; get() waits for it.
  EXPECT_EQ(listenResult_.get(), "");
  thread_.join();
}

TEST_F(ServerTest, AFreshConnectionThatSentNothingKeepsShutdownWaiting) {
  ASSERT_TRUE(Start());
  HttpConnection silent(port());
  ASSERT_TRUE(silent.connected());
  // Give the accept a moment to reach its worker, then shut down with a short deadline.
  std::this_thread::sleep_for(100ms);
  // A connection that has not sent its first byte does not count as idle. It is not closed at once
  // like one that has served a request, so the deadline passes.
  EXPECT_FALSE(server_->Shutdown(std::chrono::steady_clock::now() + 300ms));
  thread_.join();
}

TEST_F(ServerTest, ShutdownBeforeListeningMakesListenAndServeReturnAtOnce) {
  http::Server s(workers_, engine_, http::ServerOptions{"127.0.0.1", "0"});
  // The stop has to be remembered. Otherwise the next call, made on the test's own thread, would
  // listen and not come back.
  EXPECT_TRUE(s.Shutdown(std::chrono::steady_clock::now() + 1s));
  EXPECT_EQ(s.ListenAndServe(), "");
  EXPECT_EQ(s.BoundPort(), 0);
}

TEST_F(ServerTest, RequestsWhoseBodyEndIsInDoubtAreRefusedBeforeAnyHiddenRequestIsServed) {
  ASSERT_TRUE(Start());
  const std::string hidden = request("/echo/hidden");
  struct Case {
    const char* head;
    const char* answer;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", "400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", "400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501 Not Implemented"},
      {"GET /hello HTTP/1.1\r\nX: y\r\n\r\n", "400 Bad Request"},
      {"GET /hello HTTP/1.1\nHost: x\n\n", "400 Bad Request"},
  };
  for (const Case& c : cases) {
    // The head and a complete second request go out in one send, so the server has both in hand
    // when it judges the first.
    std::string raw = exchangeRaw(AF_INET, port(), c.head + hidden);
    EXPECT_EQ(raw.rfind("HTTP/1.1 " + std::string(c.answer) + "\r\n", 0), 0u) << c.head << raw;
    // Starts at 1 to pass over the first status line; another one would mean that the trailing
    // request was served too.
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << "a second answer to " << c.head << raw;
    EXPECT_NE(raw.find("Connection: close"), std::string::npos) << raw;
  }
}

TEST_F(ServerTest, AnEndlessChunkSizeLineOrTrailerIsRefusedAndClosed) {
  ASSERT_TRUE(Start());
  struct Case {
    // Longer than the bound it meets: 64 KiB of digits for a size line, and trailers 64 KiB beyond
    // the header limit.
    std::string afterHead;
    const char* answer;
  } cases[] = {
      {"1" + std::string(64 * 1024, '0'), "400 Bad Request"},
      {"0\r\n" + std::string(kLimit + 64 * 1024, 't'), "431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    HttpConnection conn(port());
    ASSERT_TRUE(conn.SendRaw("POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    ASSERT_TRUE(conn.SendRaw(c.afterHead));  // and never an end
    // The answer has to arrive although the client sent more than the server wanted. Closing a
    // socket with unread input can reset the connection and lose the reply.
    auto r = conn.Read(5s);
    ASSERT_TRUE(r) << c.answer;
    EXPECT_EQ(std::to_string(r->status) + " " + r->reason, c.answer);
    EXPECT_TRUE(conn.WaitClosed(2s));
  }
}

TEST_F(ServerTest, AHalfSentRequestGets408AtItsDeadlineWhileIdleConnectionsStayOpen) {
  // The short timeout covers a request that has begun, not the wait between requests.
  ASSERT_TRUE(Start("127.0.0.1", 300ms));
  HttpConnection idle(port());
  ASSERT_TRUE(idle.SendRaw(request("/hello")));
  ASSERT_TRUE(idle.Read());
  HttpConnection slow(port());
  // Stops inside a field value, so the request has started but cannot be completed.
  ASSERT_TRUE(slow.SendRaw("GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  auto r = slow.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(slow.WaitClosed(2s));
  // Far past the deadline, the idle connection is still served.
  std::this_thread::sleep_for(500ms);
  // By now the connection has been silent for longer than the 300 ms a request may take, and it
  // must still answer.
  ASSERT_TRUE(idle.SendRaw(request("/hello")));
  auto again = idle.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "hello");
}

TEST_F(ServerTest, IdleConnectionsGiveBackWhatHugeRequestsAndRepliesGrew) {
  ASSERT_TRUE(Start());
  std::string tiny = "GET /missing HTTP/1.1\r\nHost: x\r\n";
  while (tiny.size() < kLimit - 16) tiny += "a:b\r\n";
  tiny += "\r\n";
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_unique<HttpConnection>(port());
    // Even connections send the head with very many fields and get 404; odd ones fetch the 10 MiB
    // reply. This covers growth on the reading and on the writing side.
    ASSERT_TRUE(c->SendRaw(i % 2 == 0 ? tiny : request("/big")));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, i % 2 == 0 ? 404 : 200);
    conns.push_back(std::move(c));
  }
  // Before the fix each of these held megabytes (the field lists, the 10 MB reply) until closed.
  auto bytes = server_->ConnectionBytes(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(bytes);
  // The bound is on the sum: 4 times 160 KiB is 640 KiB. A single 10 MiB reply still held would be
  // 16 times that.
  EXPECT_LT(*bytes, conns.size() * 160 * 1024) << *bytes;
}

TEST_F(ServerTest, ConnectionsIdleAfterTheirRequestsHoldNoRequestStorage) {
  ASSERT_TRUE(Start());
  constexpr std::size_t kConnections = 100;
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (std::size_t i = 0; i < kConnections; ++i) {
    auto c = std::make_unique<HttpConnection>(port());
    // Every other one sends two requests in one packet, so the second waits buffered behind the first.
    const bool pipelined = i % 2 == 1;
    ASSERT_TRUE(c->SendRaw(pipelined ? request("/hello") + request("/echo/x") : request("/hello")));
    // All answers are read before the measurement, so the server has no reply left to send and the
    // connections can turn idle.
    for (int answers = pipelined ? 2 : 1; answers > 0; --answers) ASSERT_TRUE(c->Read()) << i;
    conns.push_back(std::move(c));
  }
  // A read buffer kept per idle connection would alone be 16 KiB apiece.
  auto bytes = server_->ConnectionBytes(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(bytes);
  // 100 connections may hold 204,800 bytes together. Read buffers of 16 KiB each would come to
  // 1,638,400.
  EXPECT_LT(*bytes, kConnections * 2 * 1024) << *bytes;
}

TEST_F(ServerTest, RequestsWrittenJustBeforeTheStopAreAllAnswered) {
  ASSERT_TRUE(Start());
  constexpr int kConnections = 200;
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<HttpConnection>(port()));
    ASSERT_TRUE(conns.back()->SendRaw(request("/hello")));
    // Completing one request first makes the connection idle, the kind that a stop may close at
    // once.
    ASSERT_TRUE(conns.back()->Read());
  }
  // Every connection is idle; each now writes a request, and the stop follows at once.
  for (auto& c : conns) ASSERT_TRUE(c->SendRaw(request("/hello")));
  // Many requests may still lie unread in the server's sockets at this point. The stop has to look
  // for such bytes before it closes a connection as idle.
  EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 10s));
  int answered = 0;
  // Shutdown has already returned, so the answers wait in the clients' sockets. A connection
  // closed without an answer does not raise the count.
  for (auto& c : conns) {
    auto r = c->Read(5s);
    if (r && r->status == 200) ++answered;  // with "Connection: close" unless served before the stop
  }
  EXPECT_EQ(answered, kConnections);
  thread_.join();
}

TEST_F(ServerTest, AHalfSentRequestDelaysTheStopOnlyByAShortGrace) {
  ASSERT_TRUE(Start());
  HttpConnection half(port());
  ASSERT_TRUE(half.SendRaw("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  // Gives the half request time to reach the server, so that the stop meets a started request and
  // not a silent connection.
  std::this_thread::sleep_for(100ms);
  auto begin = std::chrono::steady_clock::now();
  // Neither the 20 s deadline nor the 60 s read timeout may decide here: the stop has to succeed
  // within 5 s.
  EXPECT_TRUE(server_->Shutdown(begin + 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  auto r = half.Read(2s);
  ASSERT_TRUE(r);
  // The client is told with a 408 that its request was given up, rather than just being cut off.
  EXPECT_EQ(r->status, 408);
  thread_.join();
}

}  // namespace
