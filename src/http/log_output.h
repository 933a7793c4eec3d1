// What the request log, the fault guard and the debug-mode lines share: whole writes to a file
// descriptor and the request log's time text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace http {

// Writes all of text with as few write(2) calls as the descriptor allows (one, unless it takes
// partial writes), so concurrent lines do not interleave. Errors are dropped: a log line is not
// worth failing a request for.
void WriteAll(int fd, std::string_view text);

// "2006/01/02 - 15:04:05" in local time.
std::string LogTime(std::chrono::system_clock::time_point t);

}  // namespace http
