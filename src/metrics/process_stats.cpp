// Reads the process's figures from /proc/self at scrape time.
#include "metrics/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace metrics {
namespace {

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Seconds since the epoch at which the machine booted, from the "btime" line of /proc/stat.
std::optional<double> bootTime() {
  std::istringstream in(readFile("/proc/stat"));
  std::string word;
  while (in >> word) {
    if (word == "btime") {
      double t = 0;
      if (in >> t) return t;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<double> countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

std::optional<StatTicks> ParseStatLine(std::string_view line) {
  // The command name is in parentheses and may itself hold spaces or ")": the fields start after
  // the last ")".
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream in{std::string(line.substr(close + 1))};
  // Field 3 (state) is the first after the name; utime is field 14, stime 15, starttime 22.
  std::string field;
  StatTicks ticks;
  for (int n = 3; n <= 22; ++n) {
    if (!(in >> field)) return std::nullopt;
    double* target = n == 14 ? &ticks.utime : n == 15 ? &ticks.stime : n == 22 ? &ticks.starttime : nullptr;
    if (target == nullptr) continue;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *target);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  }
  return ticks;
}

std::optional<ProcessStats> ReadProcessStats() {
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  auto ticks = ParseStatLine(readFile("/proc/self/stat"));
  auto boot = bootTime();
  auto fds = countOpenFds();
  if (!ticks || !boot || !fds || ticksPerSecond <= 0) return std::nullopt;
  std::istringstream statm(readFile("/proc/self/statm"));
  double size = 0, resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  ProcessStats s;
  s.startTimeSeconds = *boot + ticks->starttime / static_cast<double>(ticksPerSecond);
  s.cpuSeconds = (ticks->utime + ticks->stime) / static_cast<double>(ticksPerSecond);
  s.residentBytes = resident * static_cast<double>(pageSize);
  s.openFds = *fds;
  return s;
}

}  // namespace metrics
