// The stdio line reader: a stream fed cut at random points gives the same
// events as fed whole; each line the stream holds (up to its last "\n") is
// handed on whole (one "\r" before its "\n" dropped) when it fits the bound,
// and as over-long with its length otherwise; an over-long line's id, when
// the reader tells one, is the value of a top-level "id" member of that
// line as the JSON reader's raw scan reads it, whenever the line is JSON.
//
// Input layout: the bound (a byte, 1 to 256), the number k of cut sizes, k
// size bytes, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "json/read.hpp"
#include "mcp/stdio/line_reader.hpp"

namespace {

using namespace tavrin;

struct event {
    bool overlong = false;
    std::string line;  // a whole line
    std::size_t bytes = 0;
    std::optional<std::int64_t> id;
    bool operator==(const event&) const = default;
};

struct recorder final : mcp::lineEvents {
    std::vector<event> events;
    void onLine(std::string& line) override { events.push_back({false, line, 0, std::nullopt}); }
    void onOverlong(std::size_t bytes, std::string_view head,
                    std::optional<std::int64_t> id) override {
        FUZZ_CHECK(!head.empty() || bytes == 0);
        events.push_back({true, {}, bytes, id});
    }
};

// The top-level "id" members of a JSON object, as the reader reads them.
struct topLevelIDs final : json::rawVisitor {
    std::vector<std::string> raws;
    void member(std::string_view key, std::string_view raw) override {
        if (key == "id") raws.emplace_back(raw);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t bound = std::size_t{data[0]} + 1;
    const std::size_t k = data[1];
    if (size < 2 + k) return 0;
    const std::uint8_t* cuts = data + 2;
    const std::string_view stream(reinterpret_cast<const char*>(data + 2 + k), size - 2 - k);

    mcp::lineReader whole(bound);
    recorder all;
    whole.take(stream, all);

    mcp::lineReader pieces(bound);
    recorder cut;
    std::string_view rest = stream;
    for (std::size_t i = 0; !rest.empty(); ++i) {
        const std::size_t n = k == 0 ? rest.size() : std::size_t{cuts[i % k]} + 1;
        pieces.take(rest.substr(0, n), cut);
        rest.remove_prefix(std::min(n, rest.size()));
    }
    FUZZ_CHECK(cut.events == all.events);

    // The lines, as splitting the stream at each "\n" gives them.
    std::size_t at = 0;
    std::size_t next = 0;
    for (; (next = stream.find('\n', at)) != std::string_view::npos; at = next + 1) {
        const std::string_view line = stream.substr(at, next - at);
        const std::size_t i = static_cast<std::size_t>(
            std::count(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        FUZZ_CHECK(i < all.events.size());
        const event& e = all.events[i];
        if (line.size() <= bound) {
            std::string_view expected = line;
            if (!expected.empty() && expected.back() == '\r') expected.remove_suffix(1);
            FUZZ_CHECK(!e.overlong && e.line == expected);
            continue;
        }
        FUZZ_CHECK(e.overlong && e.bytes == line.size());
        if (!e.id) continue;
        topLevelIDs ids;
        const auto type = json::scanRaw(line, ids);
        if (!type || *type != json::kind::object) continue;
        bool named = false;
        for (const std::string& raw : ids.raws)
            named = named || mcp::messageID(raw) == e.id;
        FUZZ_CHECK(named);
    }
    FUZZ_CHECK(static_cast<std::size_t>(std::count(stream.begin(), stream.end(), '\n')) ==
               all.events.size());
    return 0;
}
