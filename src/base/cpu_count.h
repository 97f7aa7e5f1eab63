// How many I/O threads the service runs: one per CPU the process may
// actually use, not one per CPU of the machine. A process limited by its
// affinity (taskset, systemd's AllowedCPUs=, a container's cpuset) or by a
// cgroup's CPU quota (systemd's CPUQuota=, a container's --cpus) that ran a
// thread per machine CPU would only have its threads wait for one another
// and lengthen every answer's tail.
//
// The rule, as Go's runtime has for GOMAXPROCS: the CPUs in the affinity
// mask, lowered to the smallest quota on the way from the process's cgroup
// to the root, rounded up; at least 1.
//
// Thread-safety: plain functions of their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// What the platform tells of the CPUs (platform::readCpuLimits).
struct CpuLimits {
  unsigned machine = 0;             // the machine's CPUs; 0: unknown
  std::optional<unsigned> affinity;  // the CPUs the process may run on
  // The cgroup's quotas, as their files say, from the process's cgroup up:
  // cgroup v2's "cpu.max" ("max 100000", "150000 100000"), or cgroup v1's
  // "cpu.cfs_quota_us" and "cpu.cfs_period_us" joined by a space.
  std::vector<std::string> quotas;
};

struct IoThreadCount {
  unsigned threads = 1;
  std::string why;  // for the log line: "2 (the CPUs this process may use: 2 of 15)"
};

IoThreadCount ioThreadsFor(const CpuLimits& limits);

// The CPUs a quota file allows ("150000 100000": 1.5), or nullopt for no
// limit ("max 100000", "-1 100000") and for a text that is not a quota.
std::optional<double> parseCpuQuota(std::string_view text);

}  // namespace varnel
