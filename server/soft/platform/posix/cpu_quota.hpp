#pragma once
// What usableCpus reads of a Linux system's CPU quota: the quota itself, and how it is found, as
// functions of the files' texts that tests give texts of their own (posix/process.cpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wstest::server::platform::cgroup {

// The directories whose quota bounds the process: its own control group's and every one above
// it up to the hierarchy's root as this process sees it (a parent's limit holds for all below
// it), in the cgroup v2 hierarchy and in the v1 "cpu" controller's, each where it is mounted.
struct QuotaDirs {
  std::vector<std::string> v2;  // each with cpu.max
  std::vector<std::string> v1;  // each with cpu.cfs_quota_us and cpu.cfs_period_us
};

// The CPUs' worth of time this process's control groups allow it, the least of their quotas
// (2.5: two and a half CPUs); nothing where none sets one, or the system has none.
std::optional<double> quotaCpus();

// From the texts of /proc/self/cgroup and /proc/self/mountinfo.
QuotaDirs quotaDirs(std::string_view procSelfCgroup, std::string_view procSelfMountinfo);

// The CPUs a cgroup v2 cpu.max allows ("200000 100000": 2, "150000 100000": 1.5); nothing for
// "max" (no quota) or a text of another form.
std::optional<double> cpusOfCpuMax(std::string_view cpuMax);

// The CPUs a v1 quota and period allow (microseconds each); nothing for a quota of -1 (none).
std::optional<double> cpusOfCfsQuota(std::string_view quotaUs, std::string_view periodUs);

}  // namespace wstest::server::platform::cgroup
