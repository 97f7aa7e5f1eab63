#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/platform.h"

namespace varnel {

std::string formatLogLine(std::time_t when, std::string_view message) {
  const std::tm tm = platform::localTime(when);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  static std::mutex writing;
  const std::string line = formatLogLine(std::time(nullptr), message);
  std::lock_guard lock(writing);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view message) {
  logLine(message);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace varnel
