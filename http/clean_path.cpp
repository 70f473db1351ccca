// cleanPath: lexical clean-up of a rooted path, segment by segment, and the
// test for a path that needs none.
#include "http/clean_path.hpp"

namespace tavrin::http {

std::string cleanPath(std::string_view path) {
    std::string out = "/";
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(i, end - i);
        i = end + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // Drop the last segment; at the root there is nothing to drop.
            if (out.size() > 1) out.erase(out.find_last_of('/', out.size() - 2) + 1);
            continue;
        }
        out.append(segment);
        out.push_back('/');
    }
    // Each kept segment left a "/" behind it; keep it only where the path ended in one.
    if (out.size() > 1 && (path.empty() || path.back() != '/')) out.pop_back();
    return out;
}

bool isCleanPath(std::string_view path) noexcept {
    if (path.empty() || path.front() != '/') return false;
    std::size_t i = 1;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(i, end - i);
        if (segment.empty() || segment == "." || segment == "..") return false;
        i = end + 1;
    }
    return true;
}

}  // namespace tavrin::http
