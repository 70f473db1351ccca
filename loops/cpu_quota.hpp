// The CPU time a cgroup quota grants the process, in whole CPUs. A container
// with a CPU limit sees every CPU of its node in its affinity mask; only the
// quota of its cgroup (cgroup v2 cpu.max, cgroup v1 cpu.cfs_quota_us over
// cpu.cfs_period_us) says how much of them it may use.
//
// The reading is split in two: quotaCPUs works on the texts it is handed, so
// every layout can be tried from fixtures, and processQuotaCPUs feeds it the
// live files. Thread rules: none; both are plain functions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::loops {

// The contents of the file at path, or nullopt when it cannot be read.
using fileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The smallest quota, rounded up to whole CPUs (at least 1), of the
// process's cgroup and its ancestors up to the root of each mounted
// hierarchy, in both versions. procCgroup and mountInfo are the texts of
// /proc/self/cgroup and /proc/self/mountinfo; read gives the cgroup files.
// nullopt when no quota bounds the process ("max", -1, or no file).
std::optional<std::size_t> quotaCPUs(std::string_view procCgroup, std::string_view mountInfo,
                                     const fileReader& read);

// quotaCPUs for this process, from the live files.
std::optional<std::size_t> processQuotaCPUs();

}  // namespace tavrin::loops
