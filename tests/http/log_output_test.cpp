// The log writer on a pipe the test reads or leaves full: order, the bound, the dropped-lines
// count and where it goes, the flush, and WriteLog's routing.
#include "http/log_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A pipe that holds one page, so a test fills it with little text.
class SmallPipe {
 public:
  SmallPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0], write_ = fds[1];
      capacity_ = static_cast<std::size_t>(::fcntl(write_, F_SETPIPE_SZ, 4096));
    }
  }
  ~SmallPipe() {
    ::close(read_);
    ::close(write_);
  }
  int writeEnd() const { return write_; }
  std::size_t capacity() const { return capacity_; }
  // Reads until text ends with tail or the deadline passes.
  std::string ReadUntilEndsWith(std::string_view tail, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!(text_.size() >= tail.size() && text_.compare(text_.size() - tail.size(), tail.size(), tail) == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, 10) != 1) continue;
      char buf[4096];
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n > 0) text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }
  // Reads what the pipe holds now.
  std::string ReadAvailable() {
    pollfd p{read_, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 1) == 1) {
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }

 private:
  int read_ = -1, write_ = -1;
  std::size_t capacity_ = 0;
  std::string text_;
};

std::string numbered(int thread, int n) { return "t" + std::to_string(thread) + " line " + std::to_string(n) + "\n"; }

TEST(LogWriter, KeepsEachWritersLinesWholeAndInOrder) {
  SmallPipe pipe;
  constexpr int kThreads = 4, kLines = 2000;
  std::string last;
  {
    http::LogWriter writer(pipe.writeEnd(), "the pipe");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) EXPECT_TRUE(writer.Append(numbered(t, i)));
      });
    }
    for (auto& th : threads) th.join();
    writer.Append("end\n");
    last = pipe.ReadUntilEndsWith("end\n");
    EXPECT_TRUE(writer.Flush(std::chrono::steady_clock::now() + 10s));
  }
  std::vector<int> next(kThreads, 0);
  std::regex line(R"(t(\d) line (\d+))");
  std::istringstream in(last);
  std::smatch m;
  for (std::string text; std::getline(in, text) && text != "end";) {
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[static_cast<std::size_t>(t)]++) << text;
  }
  for (int n : next) EXPECT_EQ(n, kLines);
}

TEST(LogWriter, OnAStalledOutputDropsPastTheBoundAndCountsTheGapWhereItIs) {
  SmallPipe pipe;
  ASSERT_GT(pipe.capacity(), 0u);
  constexpr std::size_t kBound = 16 << 10;
  http::LogWriter writer(pipe.writeEnd(), "the pipe", kBound);
  const std::string pad(90, '.');
  std::vector<bool> taken;
  std::size_t takenBytes = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string text = numbered(0, i).insert(0, pad);
    taken.push_back(writer.Append(text));
    if (taken.back()) takenBytes += text.size();
  }
  // Neither blocked nor unbounded: what was taken fits the bound and the pipe.
  EXPECT_LE(takenBytes, kBound + pipe.capacity());
  EXPECT_FALSE(writer.Flush(std::chrono::steady_clock::now() + 20ms));

  ASSERT_FALSE(taken.back()) << "the last lines, sent while the output was full, were dropped";

  // Once it flows: every taken line in order, and between two of them the count of the lines
  // dropped there (one line per gap, or more when the output moved in between).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool flushed = false;
  while (!flushed && std::chrono::steady_clock::now() < deadline) {
    pipe.ReadAvailable();
    flushed = writer.Flush(std::chrono::steady_clock::now() + 10ms);
  }
  ASSERT_TRUE(flushed);
  std::string got = pipe.ReadAvailable();
  const std::regex takenLine(R"(\.{90}t0 line (\d+))");
  const std::regex dropLine(
      R"(\[PROXYDEALER\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| request log: (\d+) lines dropped while the pipe was blocked)");
  std::istringstream in(got);
  std::smatch m;
  std::size_t next = 0, reported = 0;
  auto dropsFrom = [&taken](std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from; i < to; ++i) n += taken[i] ? 0 : 1;
    return n;
  };
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, dropLine)) {
      reported += std::stoul(m[1]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, takenLine)) << line;
    std::size_t n = std::stoul(m[1]);
    ASSERT_LT(n, taken.size());
    EXPECT_TRUE(taken[n]) << line;
    EXPECT_EQ(reported, dropsFrom(next, n)) << "before " << line;
    reported = 0;
    next = n + 1;
  }
  EXPECT_EQ(reported, dropsFrom(next, taken.size()));
  EXPECT_EQ(next, static_cast<std::size_t>(std::find(taken.rbegin(), taken.rend(), true).base() - taken.begin()));
}

TEST(LogWriter, TakesATextLargerThanTheBoundWhenNothingWaits) {
  SmallPipe pipe;
  http::LogWriter writer(pipe.writeEnd(), "the pipe", 64);
  std::string big(1000, 'b');
  big += '\n';
  EXPECT_TRUE(writer.Append(big));
  EXPECT_EQ(pipe.ReadUntilEndsWith(big), big);
}

TEST(WriteLog, GoesThroughTheWriterOfItsDescriptorOnlyWhileItExists) {
  SmallPipe pipe;
  const std::string full(pipe.capacity(), 'f');
  WriteAll(pipe.writeEnd(), full);
  {
    http::LogWriter writer(pipe.writeEnd(), "the pipe", 64);
    writer.Append(std::string(100, 'a') + "\n");  // taken whole; it waits for the full pipe
    // Through the writer, a line past the bound is dropped and counted instead of written.
    http::WriteLog(pipe.writeEnd(), "routed\n");
    EXPECT_NE(pipe.ReadUntilEndsWith("blocked\n").find("request log: 1 lines dropped"), std::string::npos);
  }
  http::WriteLog(pipe.writeEnd(), "direct\n");
  EXPECT_EQ(pipe.ReadUntilEndsWith("direct\n").find("routed"), std::string::npos);
}

}  // namespace
