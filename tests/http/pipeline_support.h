// Test helpers for the pipeline: running a coroutine to completion, a request's fields on a
// context, and a file descriptor whose writes the test can read back.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <utility>

#include "http/context.h"

namespace pipelinetest {

// Runs one coroutine on a fresh io_context; a fault it lets escape is rethrown here.
inline void RunSync(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr fault;
  boost::asio::co_spawn(io, std::move(task), [&fault](std::exception_ptr e) { fault = e; });
  io.run();
  if (fault) std::rethrow_exception(fault);
}

// The request line's fields as the server fills them for a target without escapes.
inline void SetRequest(http::Context& ctx, std::string method, std::string path, std::string query = "") {
  ctx.method = std::move(method);
  ctx.path = path;
  ctx.rawPath = std::move(path);
  ctx.rawQuery = std::move(query);
}

// An in-memory file standing in for standard output or standard error.
class CapturedFd {
 public:
  CapturedFd() : fd_(::memfd_create("captured", 0)) {}
  ~CapturedFd() { ::close(fd_); }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;
  int fd() const { return fd_; }
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace pipelinetest
