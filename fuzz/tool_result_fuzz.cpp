// Data-line decoding and tool-result normalisation over any text: decoding
// keeps raw JSON texts or fails with its prefix and leaves the record alone;
// the normalised value always writes as valid JSON, and a text that is no
// JSON at all comes back as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "mcp/answer_reader.hpp"
#include "mcp/tool_result.hpp"

namespace {

using namespace tavrin;

void checkNormalised(std::string_view raw) {
    const json::value v = mcp::normaliseToolResult(raw).value;
    const std::string w = json::write(v);
    auto back = json::parse(w);
    FUZZ_CHECK(back);
    // Invalid UTF-8 in a text kept as a string reads back as U+FFFD, so the
    // text is stable from the first reading on.
    const std::string again = json::write(*back);
    FUZZ_CHECK(json::parse(again) && json::write(*json::parse(again)) == again);
    if (!json::parseRaw(raw)) FUZZ_CHECK(v.isString() && v.asString() == raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    mcp::mcpJSONRPCResponse record;
    record.Result = "\"before\"";
    auto decoded = mcp::decodeInto(record, input, 3);
    if (!decoded) {
        FUZZ_CHECK(decoded.error().message().starts_with("parse response: "));
        FUZZ_CHECK(record.Result == "\"before\"" && record.Error.empty());
    } else {
        FUZZ_CHECK(json::parseRaw(record.Result));
        if (!record.Error.empty()) FUZZ_CHECK(json::parseRaw(record.Error));
        if (record.Result != "\"before\"") checkNormalised(record.Result);
    }
    checkNormalised(input);
    return 0;
}
