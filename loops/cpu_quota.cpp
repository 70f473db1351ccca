#include "loops/cpu_quota.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace tavrin::loops {

namespace {

enum class cgroupVersion { v1, v2 };

// One hierarchy the process belongs to, and where it is mounted.
struct placement {
    cgroupVersion version;
    std::string directory;  // the process's cgroup in the mounted tree
    std::string mountPoint;
};

std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> out;
    while (true) {
        const std::size_t at = text.find(by);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

bool listHas(std::string_view commaList, std::string_view word) {
    const auto items = split(commaList, ',');
    return std::find(items.begin(), items.end(), word) != items.end();
}

// Mount points in mountinfo write a space, tab, line feed and backslash as
// a backslash and three octal digits.
std::string unescapeMountField(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                            (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// The path of the process's cgroup in each version's hierarchy that can
// hold a CPU quota: the v2 one ("0::PATH") and the v1 one with the cpu
// controller ("N:cpu,cpuacct:PATH").
struct memberships {
    std::optional<std::string> v2;
    std::optional<std::string> v1;
};

memberships readMemberships(std::string_view procCgroup) {
    memberships out;
    for (const std::string_view line : split(procCgroup, '\n')) {
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        if (id == "0" && controllers.empty()) {
            out.v2 = path;
        } else if (listHas(controllers, "cpu")) {
            out.v1 = path;
        }
    }
    return out;
}

// path seen from a mount whose root is root: the rest of the path, or
// nullopt when the mount does not show it.
std::optional<std::string_view> below(std::string_view path, std::string_view root) {
    if (root == "/") return path == "/" ? std::string_view() : path;
    if (path == root) return std::string_view();
    if (path.starts_with(root) && path[root.size()] == '/') return path.substr(root.size());
    return std::nullopt;
}

// Where the process's cgroups are mounted: for each version, the first
// mount of its hierarchy that shows the process's cgroup.
std::vector<placement> findPlacements(const memberships& member, std::string_view mountInfo) {
    std::vector<placement> out;
    bool haveV1 = false;
    bool haveV2 = false;
    for (const std::string_view line : split(mountInfo, '\n')) {
        const auto fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        // id, parent, device, root, mount point, options, then after "-":
        // type, source, super options.
        if (dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
        const std::string_view type = dash[1];
        const std::string_view superOptions = dash[3];
        const std::string root = unescapeMountField(fields[3]);
        const std::string mountPoint = unescapeMountField(fields[4]);
        cgroupVersion version;
        const std::optional<std::string>* path;
        if (type == "cgroup2" && !haveV2 && member.v2) {
            version = cgroupVersion::v2;
            path = &member.v2;
        } else if (type == "cgroup" && !haveV1 && member.v1 && listHas(superOptions, "cpu")) {
            version = cgroupVersion::v1;
            path = &member.v1;
        } else {
            continue;
        }
        const auto rest = below(**path, root);
        if (!rest) continue;
        (version == cgroupVersion::v2 ? haveV2 : haveV1) = true;
        out.push_back({version, mountPoint + std::string(*rest), mountPoint});
    }
    return out;
}

std::optional<std::uint64_t> number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::size_t> wholeCPUs(std::uint64_t quota, std::uint64_t period) {
    if (quota == 0 || period == 0) return std::nullopt;
    return static_cast<std::size_t>(quota / period + (quota % period != 0 ? 1 : 0));
}

// cpu.max: "QUOTA PERIOD", QUOTA "max" for none.
std::optional<std::size_t> v2Quota(const std::string& directory, const fileReader& read) {
    const auto text = read(directory + "/cpu.max");
    if (!text) return std::nullopt;
    const auto fields = split(*text, ' ');
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    const auto quota = number(fields[0]);
    const auto period = number(fields[1]);
    if (!quota || !period) return std::nullopt;
    return wholeCPUs(*quota, *period);
}

// cpu.cfs_quota_us, -1 for none, over cpu.cfs_period_us.
std::optional<std::size_t> v1Quota(const std::string& directory, const fileReader& read) {
    const auto quotaText = read(directory + "/cpu.cfs_quota_us");
    if (!quotaText) return std::nullopt;
    const auto quota = number(*quotaText);  // -1 does not read as a number
    if (!quota) return std::nullopt;
    const auto periodText = read(directory + "/cpu.cfs_period_us");
    if (!periodText) return std::nullopt;
    const auto period = number(*periodText);
    if (!period) return std::nullopt;
    return wholeCPUs(*quota, *period);
}

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

}  // namespace

std::optional<std::size_t> quotaCPUs(std::string_view procCgroup, std::string_view mountInfo,
                                     const fileReader& read) {
    std::optional<std::size_t> least;
    const auto take = [&least](std::optional<std::size_t> cpus) {
        if (cpus && (!least || *cpus < *least)) least = cpus;
    };
    for (const placement& p : findPlacements(readMemberships(procCgroup), mountInfo)) {
        // A parent's quota bounds every cgroup below it.
        std::string directory = p.directory;
        while (true) {
            take(p.version == cgroupVersion::v2 ? v2Quota(directory, read)
                                                : v1Quota(directory, read));
            if (directory.size() <= p.mountPoint.size()) break;
            directory.resize(directory.rfind('/'));
            if (directory.size() < p.mountPoint.size()) directory = p.mountPoint;
        }
    }
    return least;
}

std::optional<std::size_t> processQuotaCPUs() {
    const auto procCgroup = readWholeFile("/proc/self/cgroup");
    const auto mountInfo = readWholeFile("/proc/self/mountinfo");
    if (!procCgroup || !mountInfo) return std::nullopt;
    return quotaCPUs(*procCgroup, *mountInfo, &readWholeFile);
}

}  // namespace tavrin::loops
