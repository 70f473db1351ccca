// How many event loops the process runs: one per CPU it may really use. The
// affinity mask says which CPUs it may run on, a cgroup CPU quota how much
// of their time it gets (a container's CPU limit); the smaller decides,
// unless the operator names a count.
//
// Thread rules: none; plain functions.
#pragma once

#include <cstddef>
#include <optional>

namespace tavrin::loops {

enum class loopSource { setting, affinity, cgroup };

struct loopCount {
    std::size_t count;
    loopSource from;
    bool operator==(const loopCount&) const = default;
};

// The setting when there is one; otherwise the smaller of the CPUs in the
// affinity mask and the quota's CPUs (a quota that is not smaller leaves
// the count to the mask), at least 1.
loopCount chooseLoopCount(std::optional<std::size_t> setting, std::size_t affinityCPUs,
                          std::optional<std::size_t> quotaCPUs);

// chooseLoopCount with this process's affinity mask and cgroup quota.
loopCount processLoopCount(std::optional<std::size_t> setting = std::nullopt);

}  // namespace tavrin::loops
