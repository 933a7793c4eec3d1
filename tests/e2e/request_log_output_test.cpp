// End-to-end: the request log on a standard output that stalls: requests are still answered, the
// lines that did not fit are counted in one line, and a graceful stop writes out all that waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>

#include "e2e/service.h"

using namespace std::chrono_literals;
using e2e::Stack;

namespace {

constexpr auto kAnswerTimeout = 5s;
// Long targets make few requests fill the pipe (64 KiB) and the service's buffer (4 MiB).
const std::string kPad(8192, 'x');

// A pipe for the service's standard output; the test holds only the read end once it started.
struct OutputPipe {
  int read = -1, write = -1;
  OutputPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
  }
  ~OutputPipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  void CloseWriteEnd() {
    ::close(write);
    write = -1;
  }
  // Reads into out until done(out) holds (true), or the service closed its end or the deadline
  // passed (false).
  template <class Done>
  bool ReadUntil(std::string& out, Done done, std::chrono::steady_clock::time_point deadline) {
    while (!done(out)) {
      if (!readSome(out, deadline)) return false;
    }
    return true;
  }
  // Reads into out until the service closed its end (true) or the deadline passed (false).
  bool ReadToEnd(std::string& out, std::chrono::steady_clock::time_point deadline) {
    while (readSome(out, deadline)) {
    }
    return std::chrono::steady_clock::now() < deadline;
  }

 private:
  bool readSome(std::string& out, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{read, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(read, buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }
};

std::string target(int n) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%06d", n);
  return "/crawl/proxy/socks5/fetch?n=" + std::string(digits) + "&pad=" + kPad;
}

// Sends n requests in turn on one keep-alive connection; true when every one was answered 200.
bool fetchInTurn(testsupport::HttpConnection& conn, int from, int to) {
  for (int i = from; i < to; ++i) {
    std::string request = "GET " + target(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + e2e::authHeader() + "\r\n\r\n";
    if (!conn.SendRaw(request)) return false;
    auto r = conn.Read(kAnswerTimeout);
    if (!r || r->status != 200) {
      ADD_FAILURE() << "request " << i << " was not answered in time";
      return false;
    }
  }
  return true;
}

// The request numbers of the request lines and the sum of the dropped-lines counts; every line
// must be one or the other, whole.
struct LogContent {
  std::vector<int> requests;
  long long dropped = 0;
  int dropReports = 0;
};

LogContent parse(const std::string& out) {
  static const std::regex requestLine(
      R"(\[PROXYDEALER\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 200 \| {0,12}\S+ \| {7}127\.0\.0\.1 \| GET      "/crawl/proxy/socks5/fetch\?n=(\d{6})&pad=x{8192}")");
  static const std::regex dropLine(
      R"(\[PROXYDEALER\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| request log: (\d+) lines dropped while standard output was blocked)");
  LogContent content;
  EXPECT_TRUE(out.empty() || out.back() == '\n') << "the output ends inside a line";
  std::istringstream in(out);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, requestLine)) {
      content.requests.push_back(std::stoi(m[1]));
    } else if (std::regex_match(line, m, dropLine)) {
      content.dropped += std::stoll(m[1]);
      ++content.dropReports;
    } else {
      ADD_FAILURE() << "not a whole log line: " << line.substr(0, 200);
    }
  }
  return content;
}

bool strictlyIncreasing(const std::vector<int>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] <= v[i - 1]) return false;
  }
  return true;
}

// The service with its standard output on a pipe whose write end, once it started, only the
// service holds, and one proxy in the pool.
class RequestLogOutput : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(pipe.read, 0);
    e2e::Service::Options o;
    o.stdoutFd = pipe.write;
    stack = std::make_unique<Stack>(o);
    pipe.CloseWriteEnd();
    ASSERT_TRUE(stack->service.ready());
    stack->redis.Cli({"rpush", "proxy:socks5:pk_0", "a:1"});
  }

  OutputPipe pipe;
  std::unique_ptr<Stack> stack;
};

}  // namespace

TEST_F(RequestLogOutput, AStalledStandardOutputDelaysNoRequestAndTheLostLinesAreCountedOnceItFlows) {
  // Some 6.5 MB of lines: more than the pipe and the buffer hold together.
  constexpr int kStalled = 800;
  auto conn = std::make_unique<testsupport::HttpConnection>(stack->service.port());
  ASSERT_TRUE(conn->connected());
  ASSERT_TRUE(fetchInTurn(*conn, 0, kStalled));

  std::string out;
  auto reported = [](const std::string& text) { return text.find(" lines dropped while ") != std::string::npos; };
  ASSERT_TRUE(pipe.ReadUntil(out, reported, std::chrono::steady_clock::now() + 10s)) << out.size();
  // Once the output flows again, a new line is not lost.
  ASSERT_TRUE(fetchInTurn(*conn, kStalled, kStalled + 1));
  conn.reset();

  stack->service.process().Signal(SIGTERM);
  EXPECT_TRUE(pipe.ReadToEnd(out, std::chrono::steady_clock::now() + 15s));
  EXPECT_EQ(stack->service.process().Wait(10s), 0);

  LogContent content = parse(out);
  EXPECT_TRUE(strictlyIncreasing(content.requests));
  EXPECT_GT(content.dropped, 0);
  ASSERT_FALSE(content.requests.empty());
  EXPECT_EQ(content.requests.back(), kStalled);
  // Every request of the stall is either on the output or in a count.
  EXPECT_EQ(static_cast<long long>(content.requests.size()) - 1 + content.dropped, kStalled);
}

TEST_F(RequestLogOutput, AGracefulStopWritesEveryQueuedLineInOrder) {
  // About 1.6 MB: past what the pipe holds, so most of it still waits in the service when the
  // stop signal comes and the reader only then starts.
  constexpr int kRequests = 200;
  {
    testsupport::HttpConnection conn(stack->service.port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(fetchInTurn(conn, 0, kRequests));
  }
  stack->service.process().Signal(SIGTERM);
  std::string out;
  EXPECT_TRUE(pipe.ReadToEnd(out, std::chrono::steady_clock::now() + 15s));
  EXPECT_EQ(stack->service.process().Wait(10s), 0);

  LogContent content = parse(out);
  std::vector<int> expected(kRequests);
  for (int i = 0; i < kRequests; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(content.requests, expected);
  EXPECT_EQ(content.dropReports, 0);
}
