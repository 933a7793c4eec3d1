// The fault-guard stage: catches any fault escaping a later stage, writes a block to standard
// error, and ends the request with 500 unless a status was written.
#pragma once

#include "http/context.h"

namespace http {

// debug: whether the block includes the request (start line, Host, sorted headers with
// Authorization values shown as "*").
Stage Recovery(int fd, bool debug);

}  // namespace http
