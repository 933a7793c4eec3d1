// The request-log stage: one line per request, handed whole to the log output of its descriptor.
#pragma once

#include <chrono>
#include <string>

#include "http/context.h"

namespace http {

// Colours are used when fd is a terminal and TERM is not "dumb"; decided once.
bool ShouldColour(int fd);

// The stage. It hands its line to WriteLog(fd) after the chain has finished.
Stage RequestLogger(int fd, bool colour);

// The duration text: 0s, 750ns, 1.5µs, 12.345ms, 1m30s, 2h0m5.5s ...
std::string FormatDuration(std::chrono::nanoseconds d);

struct LogLine {
  std::chrono::system_clock::time_point end;
  int status = 200;
  std::chrono::nanoseconds latency{0};
  std::string clientIp;
  std::string method;
  std::string pathAndQuery;  // path, then "?" and the raw query when not empty
  std::vector<Context::RecordedError> errors;
};
std::string FormatLogLine(const LogLine& line, bool colour);

}  // namespace http
