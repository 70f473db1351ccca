/*
 * Picks the number of event loops and reports which limit decided it, keeping the choice apart
 * from the system calls that supply its inputs.
 */
#include "loops/loop_count.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "loops/cpu_quota.hpp"

namespace tavrin::loops {

namespace {

std::size_t affinityCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

loopCount chooseLoopCount(std::optional<std::size_t> setting, std::size_t affinityCPUs,
                          std::optional<std::size_t> quotaCPUs) {
    if (setting) return {std::max<std::size_t>(*setting, 1), loopSource::setting};
    const std::size_t mask = std::max<std::size_t>(affinityCPUs, 1);
    // Equal limits count as affinity: with a mask of 4, a quota of 4 gives 4 from affinity, while
    // 2 gives 2 from cgroup.
    if (quotaCPUs && *quotaCPUs < mask)
        return {std::max<std::size_t>(*quotaCPUs, 1), loopSource::cgroup};
    return {mask, loopSource::affinity};
}

loopCount processLoopCount(std::optional<std::size_t> setting) {
    // A setting decides alone, so neither mask nor quota is read.
    if (setting) return chooseLoopCount(setting, 0, std::nullopt);
    return chooseLoopCount(std::nullopt, affinityCPUs(), processQuotaCPUs());
}

}  // namespace tavrin::loops
