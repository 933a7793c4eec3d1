// The service log: the few lines the service writes about its own state, on standard error.
#include "service_log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace service_log {
namespace {

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string FormatLine(std::string_view level, std::string_view message) {
  std::time_t now = std::time(nullptr);
  return fmt::format("{:%Y/%m/%d %H:%M:%S} {:>5} {:<25}\n", fmt::localtime(now), level, message);
}

void Info(std::string_view message) { writeAll(STDERR_FILENO, FormatLine("info", message)); }
void Error(std::string_view message) { writeAll(STDERR_FILENO, FormatLine("error", message)); }

}  // namespace service_log
