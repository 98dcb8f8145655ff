// The reading of a Linux system's CPU quota: which control groups' files bound the process, and
// what their texts allow, on samples of the files as systems write them.

#include "server/soft/platform/posix/cpu_quota.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wstest::server::platform::cgroup {
namespace {

using Dirs = std::vector<std::string>;

// A hybrid machine: the v1 controllers each on a mount of their own, the v2 hierarchy beside
// them with no controller.
const char kHybridMounts[] =
    "26 1 259:1 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "38 36 0:34 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// The group paths and the mount table go in as plain strings, so each layout is checked without a
// control group on the machine running the test. A result names directories only; what their files
// allow is the business of the tests below.
TEST(CpuQuotaDirs, EachGroupUpToTheHierarchysRoot) {
  struct Case {
    const char* name;
    const char* cgroup;
    const char* mountinfo;
    // Order counts, since the vectors are compared element by element: the process's own group
    // first, then each parent, and the mount point last. An empty list means that no hierarchy of
    // that version bounds the process.
    Dirs v2, v1;
  };
  // A directory is the mount point plus the part of the group's path below the mount's root. For
  // `/batch/job7` on a mount with root `/` at `/sys/fs/cgroup/cpu` that gives three directories,
  // the last being the mount point itself. Where the mount's root already is `/docker/ab12` and
  // the group is the same, nothing is left over and the mount point stands alone. A `..` in the
  // group's path must not lead above the mount point, and `\040` in a mount point is a blank.
  const Case cases[] = {
      {"v2, a group two below the root",
       "0::/user.slice/session-2.scope\n",
       "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
       "rw,nsdelegate,memory_recursiveprot\n",
       {"/sys/fs/cgroup/user.slice/session-2.scope", "/sys/fs/cgroup/user.slice", "/sys/fs/cgroup"},
       {}},
      {"v2 in a container with a namespace of its own",
       "0::/\n",
       "712 700 0:30 / /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup rw\n",
       {"/sys/fs/cgroup"},
       {}},
      {"v2 in a container that sees the host's path, mounted from its own group",
       "0::/system.slice/docker-ab12.scope\n",
       "712 700 0:30 /system.slice/docker-ab12.scope /sys/fs/cgroup ro,relatime - cgroup2 "
       "cgroup rw\n",
       {"/sys/fs/cgroup"},
       {}},
      {"v1 in a container: the group is the mount's root",
       "12:pids:/docker/ab12\n4:cpu,cpuacct:/docker/ab12\n3:cpuset:/docker/ab12\n",
       "800 790 0:40 /docker/ab12 /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup "
       "rw,cpu,cpuacct\n"
       "801 790 0:41 /docker/ab12 /sys/fs/cgroup/cpuset ro,nosuid - cgroup cgroup rw,cpuset\n",
       {},
       {"/sys/fs/cgroup/cpu,cpuacct"}},
      {"hybrid, v1's cpu below its root, v2 at its root",
       "9:name=systemd:/\n3:cpuset:/\n2:cpuacct:/\n1:cpu:/batch/job7\n0::/\n",
       kHybridMounts,
       {"/sys/fs/cgroup/unified"},
       {"/sys/fs/cgroup/cpu/batch/job7", "/sys/fs/cgroup/cpu/batch", "/sys/fs/cgroup/cpu"}},
      {"cpuset and cpuacct are not the cpu controller",
       "3:cpuset:/a\n2:cpuacct:/a\n",
       kHybridMounts,
       {},
       {}},
      {"a mount point with a blank, as mountinfo escapes it",
       "0::/g\n",
       "30 23 0:26 / /run/my\\040groups rw - cgroup2 cgroup2 rw\n",
       {"/run/my groups/g", "/run/my groups"},
       {}},
      {"optional fields before the separator",
       "0::/g\n",
       "30 23 0:26 / /sys/fs/cgroup rw shared:4 master:2 - cgroup2 cgroup2 rw\n",
       {"/sys/fs/cgroup/g", "/sys/fs/cgroup"},
       {}},
      {"a group outside the namespace's view goes no higher than the mount point",
       "0::/../../other\n",
       "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {"/sys/fs/cgroup"},
       {}},
      {"no control groups mounted",
       "0::/g\n",
       "26 1 259:1 / / rw,relatime shared:1 - ext4 /dev/root rw\n",
       {},
       {}},
      {"empty and torn texts", "0:", "30 23 0:26 / /sys/fs/cgroup - cgroup2\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QuotaDirs dirs = quotaDirs(c.cgroup, c.mountinfo);
    EXPECT_EQ(dirs.v2, c.v2);
    EXPECT_EQ(dirs.v1, c.v1);
  }
}

TEST(CpuQuota, CpuMax) {
  struct Case {
    const char* text;
    // Empty both for a text that sets no limit and for one that cannot be read as a quota, so a
    // caller cannot tell the two apart.
    std::optional<double> cpus;
  };
  // The first number is the quota and the second the period, and their ratio is the count of CPUs:
  // 150000 / 100000 is 1.5. The closing line feed may be absent. A lone number, a third number, a
  // negative quota, trailing letters and a zero period, which could not be divided by, each give
  // no limit.
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2.0},
      {"150000 100000\n", 1.5},
      {"50000 100000", 0.5},
      {"", std::nullopt},
      {"100000\n", std::nullopt},
      {"-5 100000\n", std::nullopt},
      {"100 0\n", std::nullopt},
      {"20x 100000\n", std::nullopt},
      {"200000 100000 7\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing doubles exactly works here because 0.5, 1.5 and 2.0 have exact binary forms.
    EXPECT_EQ(cpusOfCpuMax(c.text), c.cpus);
  }
}

TEST(CpuQuota, CfsQuotaAndPeriod) {
  // In v1 the quota and the period stand in two files, hence two texts, and a quota of -1 is how
  // the kernel says that there is no limit.
  EXPECT_EQ(cpusOfCfsQuota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cpusOfCfsQuota("200000\n", "100000\n"), 2.0);
  EXPECT_EQ(cpusOfCfsQuota("250000\n", "100000\n"), 2.5);
  EXPECT_EQ(cpusOfCfsQuota("50000", "100000"), 0.5);
  // As with `cpu.max`, a zero period, an empty text or a word yields no limit rather than an
  // infinite or a zero count.
  EXPECT_EQ(cpusOfCfsQuota("200000\n", "0\n"), std::nullopt);
  EXPECT_EQ(cpusOfCfsQuota("", "100000\n"), std::nullopt);
  EXPECT_EQ(cpusOfCfsQuota("lots\n", "100000\n"), std::nullopt);
}

}  // namespace
}  // namespace wstest::server::platform::cgroup
