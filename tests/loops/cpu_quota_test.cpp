// The cgroup CPU quota from fixture texts of /proc/self/cgroup, mountinfo and
// the cgroup files, and how it meets the affinity mask and the setting.
#include "loops/cpu_quota.hpp"

#include <gtest/gtest.h>

#include <map>

#include "loops/loop_count.hpp"

namespace tavrin::loops {
namespace {

// In a mountinfo line the fourth field is the directory of the file system that is mounted, here a
// cgroup, and the fifth is the mount point. The file system type follows the lone dash, and the
// last field holds the options, where v1 names its controllers.
const std::string v2Mount =
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// A container whose cgroup file system shows its own cgroup as the root.
const std::string v1Bound =
    "1100 1090 0:31 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,nosuid,nodev,noexec,relatime "
    "master:12 - cgroup cgroup rw,cpu,cpuacct\n";
// A host with both: v1 holds the cpu controller, v2 none.
const std::string hybrid =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

struct quotaCase {
    const char* name;
    std::string procCgroup;
    std::string mountInfo;
    // Path to contents; a path that is not listed reads as a missing file.
    std::map<std::string, std::string> files;
    // Empty when nothing bounds the CPUs.
    std::optional<std::size_t> want;
};

// The count is quota divided by period, rounded up: 250000 over 100000 is 2.5 and gives 3, and
// 5000 over 100000 gives 1. Every cgroup from the process's own up to the mount point can set a
// bound, and the smallest counts: a/b allows 4 CPUs but its parent 100000 over 50000, so the
// result is 2.
TEST(quotaCPUs, readsEveryLayout) {
    // A cgroup path is taken relative to the mount's root: with /docker/abc as the root, the
    // cgroup /docker/abc is the mount point itself, and /other cannot be reached through it. Where
    // both versions have a quota, 3 from v2 and 4 from v1 give 3. In mountinfo a space is written
    // as \040, so the file is looked up under the path with a real space. Unreadable numbers and a
    // period of zero count as no bound.
    const quotaCase cases[] = {
        {"v2 container, own cgroup at the root",
         "0::/\n",
         v2Mount,
         {{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
         2},
        {"v2 max is no bound", "0::/\n", v2Mount, {{"/sys/fs/cgroup/cpu.max", "max 100000\n"}}, {}},
        {"v2 quota rounded up",
         "0::/\n",
         v2Mount,
         {{"/sys/fs/cgroup/cpu.max", "250000 100000\n"}},
         3},
        {"v2 less than one CPU is one",
         "0::/\n",
         v2Mount,
         {{"/sys/fs/cgroup/cpu.max", "5000 100000\n"}},
         1},
        {"v2 nested: the parent's quota bounds a child without one",
         "0::/kubepods.slice/pod-1/cri-abc\n",
         v2Mount,
         {{"/sys/fs/cgroup/kubepods.slice/pod-1/cri-abc/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/kubepods.slice/pod-1/cpu.max", "150000 100000\n"},
          {"/sys/fs/cgroup/kubepods.slice/cpu.max", "max 100000\n"}},
         2},
        {"v2 nested: the smallest on the way up",
         "0::/a/b\n",
         v2Mount,
         {{"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"},
          {"/sys/fs/cgroup/a/cpu.max", "100000 50000\n"}},
         2},
        {"v2 nothing above the mount is read",
         "0::/a\n",
         v2Mount,
         {{"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}, {"/sys/fs/cpu.max", "100000 100000\n"}},
         {}},
        {"v1 bound into a container",
         "12:cpu,cpuacct:/docker/abc\n11:memory:/docker/abc\n",
         v1Bound,
         {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "300000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1 -1 is no bound",
         "12:cpu,cpuacct:/docker/abc\n",
         v1Bound,
         {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         {}},
        {"v1 cgroup outside the mount's root",
         "12:cpu,cpuacct:/other\n",
         v1Bound,
         {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         {}},
        {"hybrid: the v1 cpu hierarchy, nested",
         "9:name=systemd:/\n4:memory:/x\n1:cpu:/tavrin/test\n0::/\n",
         hybrid,
         {{"/sys/fs/cgroup/cpu/tavrin/test/cpu.cfs_quota_us", "200000\n"},
          {"/sys/fs/cgroup/cpu/tavrin/test/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/tavrin/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu/tavrin/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         2},
        {"both versions: the smaller",
         "1:cpu:/\n0::/\n",
         hybrid,
         {{"/sys/fs/cgroup/unified/cpu.max", "300000 100000\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "400000\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         3},
        {"escaped mount point",
         "0::/\n",
         "30 24 0:26 / /run/my\\040cgroups rw - cgroup2 cgroup2 rw\n",
         {{"/run/my cgroups/cpu.max", "100000 100000\n"}},
         1},
        {"no files", "0::/\n", v2Mount, {}, {}},
        {"no cgroup mount", "0::/\n", "25 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {}, {}},
        {"unreadable contents",
         "0::/\n",
         v2Mount,
         {{"/sys/fs/cgroup/cpu.max", "lots 100000\n"}},
         {}},
        {"period zero", "0::/\n", v2Mount, {{"/sys/fs/cgroup/cpu.max", "100000 0\n"}}, {}},
        {"empty texts", "", "", {}, {}},
    };
    for (const quotaCase& c : cases) {
        // Stands in for the file system, so the result depends on the case alone and not on the
        // cgroup the test runs in.
        const auto read = [&c](const std::string& path) -> std::optional<std::string> {
            const auto it = c.files.find(path);
            // Missing files are ordinary input here: several cases list no cpu.max for the mount
            // point itself, and the others on the way up still count.
            if (it == c.files.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(quotaCPUs(c.procCgroup, c.mountInfo, read), c.want) << c.name;
    }
}

// A setting wins even over a smaller quota: 3 stays 3 with a quota of 2. Without one, the smaller
// of mask and quota is taken along with its source; at 4 and 4 the source is the affinity mask. An
// empty mask still gives one loop.
TEST(chooseLoopCount, settingThenTheSmallerOfMaskAndQuota) {
    struct countCase {
        // Empty when nothing was configured, which is how the table tells that apart from a
        // number.
        std::optional<std::size_t> setting;
        std::size_t affinity;
        std::optional<std::size_t> quota;
        loopCount want;
    };
    const countCase cases[] = {
        {3, 64, 2, {3, loopSource::setting}},   {{}, 64, 2, {2, loopSource::cgroup}},
        {{}, 1, 2, {1, loopSource::affinity}},  {{}, 4, 4, {4, loopSource::affinity}},
        {{}, 4, {}, {4, loopSource::affinity}}, {{}, 0, {}, {1, loopSource::affinity}},
    };
    for (const countCase& c : cases) {
        // For the message only: a missing quota is shown as 0.
        EXPECT_EQ(chooseLoopCount(c.setting, c.affinity, c.quota), c.want)
            << c.affinity << " CPUs, quota " << c.quota.value_or(0);
    }
}

}  // namespace
}  // namespace tavrin::loops
