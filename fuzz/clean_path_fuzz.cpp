// Path cleaning over any path: the result is rooted, has no empty, "." or
// ".." segment, keeps a trailing "/" exactly where the path had one (but for
// the root), consists of the path's own segments, and is its own clean form;
// isCleanPath says whether cleaning changes the path.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/clean_path.hpp"

namespace {

std::set<std::string_view> segmentsOf(std::string_view p) {
    std::set<std::string_view> out;
    while (!p.empty()) {
        const std::size_t slash = p.find('/');
        out.insert(p.substr(0, slash));
        if (slash == std::string_view::npos) break;
        p.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const std::string clean = tavrin::http::cleanPath(path);

    FUZZ_CHECK(clean.starts_with('/'));
    FUZZ_CHECK(clean.find("//") == std::string::npos);
    FUZZ_CHECK(clean.find("/./") == std::string::npos);
    FUZZ_CHECK(clean.find("/../") == std::string::npos);
    FUZZ_CHECK(!clean.ends_with("/.") && !clean.ends_with("/.."));
    if (clean.size() > 1) FUZZ_CHECK(clean.ends_with('/') == path.ends_with('/'));
    FUZZ_CHECK(tavrin::http::cleanPath(clean) == clean);
    FUZZ_CHECK(tavrin::http::isCleanPath(path) == (clean == path));

    const std::set<std::string_view> own = segmentsOf(path);
    for (std::string_view s : segmentsOf(std::string_view(clean).substr(1))) {
        FUZZ_CHECK(s.empty() || own.contains(s));
    }
    return 0;
}
