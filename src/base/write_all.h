// Whole writes of a text to a file descriptor, shared by the service log and the request log.
#pragma once

#include <string_view>

// Writes all of text with as few write(2) calls as the descriptor allows (one, unless it takes
// partial writes), so concurrent lines do not interleave. Errors are dropped: a log line is not
// worth failing a request for.
void WriteAll(int fd, std::string_view text);
