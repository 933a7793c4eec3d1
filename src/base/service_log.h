// The service log: the few lines the service writes about its own state, on standard error.
#pragma once

#include <string_view>

namespace service_log {

// Writes one line in one write: "2026/12/15 06:00:00  info message-padded-to-25\n".
void Info(std::string_view message);
void Error(std::string_view message);

// The line for a given level name and message, at the current local time (exposed for tests).
std::string FormatLine(std::string_view level, std::string_view message);

}  // namespace service_log
