// The service log: the few lines the service writes about its own state, on standard error.
#include "base/service_log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include "base/write_all.h"

namespace service_log {

std::string FormatLine(std::string_view level, std::string_view message) {
  std::time_t now = std::time(nullptr);
  return fmt::format("{:%Y/%m/%d %H:%M:%S} {:>5} {:<25}\n", fmt::localtime(now), level, message);
}

void Info(std::string_view message) { WriteAll(STDERR_FILENO, FormatLine("info", message)); }
void Error(std::string_view message) { WriteAll(STDERR_FILENO, FormatLine("error", message)); }

}  // namespace service_log
