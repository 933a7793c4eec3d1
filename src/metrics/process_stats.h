// The process's own figures from /proc/self: start time, resident memory, open descriptors, CPU.
#pragma once

#include <optional>
#include <string_view>

namespace metrics {

struct ProcessStats {
  double startTimeSeconds = 0;  // Unix time
  double residentBytes = 0;
  double openFds = 0;
  double cpuSeconds = 0;  // user plus system
};

// nullopt when /proc cannot be read.
std::optional<ProcessStats> ReadProcessStats();

// The fields after the command name of a /proc/<pid>/stat line, parsed (exposed for tests):
// utime, stime and starttime in clock ticks.
struct StatTicks {
  double utime = 0;
  double stime = 0;
  double starttime = 0;
};
std::optional<StatTicks> ParseStatLine(std::string_view line);

}  // namespace metrics
