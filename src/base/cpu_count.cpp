/*
 * Turns the CPU limits it is handed into a thread count and the text that explains it. The
 * affinity is weighed first, then the smallest quota that parses may lower the count, and a step
 * that changes the count also rewrites the reason. The system itself is not read here, so the
 * result follows from the argument alone.
 */
#include "base/cpu_count.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace varnel {
namespace {

// The number must fill the whole text: "100000x", an empty text and a value too large for long
// long all give nullopt.
std::optional<long long> parseWhole(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

std::optional<double> parseCpuQuota(std::string_view text) {
  text = text::trim(text);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = text.substr(0, space);
  const auto period = parseWhole(text::trim(text.substr(space + 1)));
  if (quota == "max") return std::nullopt;
  const auto microseconds = parseWhole(quota);
  if (!microseconds || *microseconds <= 0 || !period || *period <= 0) return std::nullopt;  // v1's -1: no limit
  return static_cast<double>(*microseconds) / static_cast<double>(*period);
}

IoThreadCount ioThreadsFor(const CpuLimits& limits) {
  const std::string machine = limits.machine > 0 ? std::to_string(limits.machine) : "?";
  unsigned usable = limits.machine;
  std::string why;
  if (limits.affinity && *limits.affinity > 0 && (limits.machine == 0 || *limits.affinity < limits.machine)) {
    usable = *limits.affinity;
    why = "the CPUs this process may use: " + std::to_string(usable) + " of " + machine;
  } else if (usable > 0) {
    why = "one per CPU of the machine";
  }
  std::optional<double> quota;
  for (const std::string& text : limits.quotas) {
    const auto cpus = parseCpuQuota(text);
    if (cpus && (!quota || *cpus < *quota)) quota = cpus;
  }
  // Compared after rounding up: a quota of 1.5 gives 2 threads on 4 CPUs, but on 2 CPUs it lowers
  // nothing and the earlier reason stands.
  if (quota && (usable == 0 || std::ceil(*quota) < usable)) {
    usable = static_cast<unsigned>(std::max(1.0, std::ceil(*quota)));
    why = "the cgroup's CPU quota of " + decimal(*quota) + ", rounded up, of " + machine + " CPUs";
  }
  if (usable == 0) return IoThreadCount{1, "1 (the machine's CPUs are not known)"};
  return IoThreadCount{usable, std::to_string(usable) + " (" + why + ")"};
}

}  // namespace varnel
