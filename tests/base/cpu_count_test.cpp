#include "base/cpu_count.h"

#include <gtest/gtest.h>

#include "base/platform.h"

namespace varnel {
namespace {

TEST(CpuCount, ThreadsFollowTheCpusTheProcessMayUse) {
  const struct {
    CpuLimits limits;
    unsigned threads;
    const char* why;
  } cases[] = {
      {{15, 15, {}}, 15, "15 (one per CPU of the machine)"},
      {{15, std::nullopt, {}}, 15, "15 (one per CPU of the machine)"},
      // taskset, AllowedCPUs=, a container's cpuset.
      {{15, 2, {}}, 2, "2 (the CPUs this process may use: 2 of 15)"},
      // A quota rounds up, and only lowers.
      {{15, 15, {"150000 100000"}}, 2, "2 (the cgroup's CPU quota of 1.5, rounded up, of 15 CPUs)"},
      {{15, 2, {"400000 100000"}}, 2, "2 (the CPUs this process may use: 2 of 15)"},
      {{4, 4, {"max 100000"}}, 4, "4 (one per CPU of the machine)"},
      {{4, 4, {"-1 100000"}}, 4, "4 (one per CPU of the machine)"},
      // The smallest on the way to the root wins; a tiny one still leaves one thread.
      {{15, 15, {"max 100000", "300000 100000", "50000 100000"}}, 1,
       "1 (the cgroup's CPU quota of 0.5, rounded up, of 15 CPUs)"},
      {{8, 8, {"1000 100000"}}, 1, "1 (the cgroup's CPU quota of 0.01, rounded up, of 8 CPUs)"},
      // Files that say nothing usable change nothing.
      {{4, 4, {"", "max", "abc 100000", "100000 0", "100000 x"}}, 4, "4 (one per CPU of the machine)"},
      {{0, std::nullopt, {}}, 1, "1 (the machine's CPUs are not known)"},
      {{0, 3, {}}, 3, "3 (the CPUs this process may use: 3 of ?)"},
  };
  for (const auto& c : cases) {
    const IoThreadCount count = ioThreadsFor(c.limits);
    EXPECT_EQ(count.threads, c.threads) << c.why;
    EXPECT_EQ(count.why, c.why);
  }
}

TEST(CpuCount, QuotaFilesOfBothCgroupVersions) {
  EXPECT_EQ(parseCpuQuota("200000 100000\n"), 2.0);
  EXPECT_EQ(parseCpuQuota("50000 100000"), 0.5);
  EXPECT_EQ(parseCpuQuota("max 100000"), std::nullopt);
  EXPECT_EQ(parseCpuQuota("-1 100000"), std::nullopt);
  EXPECT_EQ(parseCpuQuota("0 100000"), std::nullopt);
  EXPECT_EQ(parseCpuQuota("200000"), std::nullopt);
}

// What this machine says, read as the service reads it at start.
TEST(CpuCount, TheMachineTellsItsCpus) {
  const CpuLimits limits = platform::readCpuLimits();
  EXPECT_GT(limits.machine, 0u);
#ifdef __linux__
  ASSERT_TRUE(limits.affinity);
  EXPECT_GE(*limits.affinity, 1u);
  EXPECT_LE(*limits.affinity, limits.machine);
#endif
  EXPECT_GE(ioThreadsFor(limits).threads, 1u);
}

}  // namespace
}  // namespace varnel
