// What the request log, the fault guard and the debug-mode lines share: whole writes to a file
// descriptor and the request log's time text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/write_all.h"

namespace http {

// "2006/01/02 - 15:04:05" in local time.
std::string LogTime(std::chrono::system_clock::time_point t);

}  // namespace http
