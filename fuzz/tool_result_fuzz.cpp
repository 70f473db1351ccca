// Data-line decoding and tool-result normalisation over any text: decoding
// keeps raw JSON texts or fails with its prefix and leaves the record alone;
// the normalised value always writes as valid JSON, exactly as normalising
// from the kept raw tree and parsed values writes it, and a text that is no
// JSON at all comes back as itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "mcp/answer_reader.hpp"
#include "mcp/tool_result.hpp"
#include "tests/reference/json_raw_tree.hpp"

namespace {

using namespace tavrin;

// The normalisation the long way, from the kept raw tree, each text parsed
// into a value: what normaliseToolResult writes must be exactly what this
// writes. nullopt stands for the raw text itself.
struct reference {
    std::optional<std::string> written;
    bool isError = false;
};

std::optional<std::string> stringMember(const json::rawValue& item, std::string_view name,
                                        bool& misshapen) {
    const json::rawMember* m = json::findMember(item.members, name);
    if (m == nullptr || json::rawKind(m->raw) == json::kind::null) return std::string();
    if (json::rawKind(m->raw) != json::kind::string) {
        misshapen = true;
        return std::nullopt;
    }
    return json::decodeString(m->raw);
}

reference normaliseTheLongWay(std::string_view raw) {
    auto result = json::parseRaw(raw, 3);
    if (!result) return {};
    if (result->type == json::kind::null) return {"null"};
    if (result->type != json::kind::object) return {};
    const json::rawMember* flag = json::findMember(result->members, "isError");
    const bool isError = flag != nullptr && flag->raw == "true";
    const json::rawMember* content = json::findMember(result->members, "content");
    if (content == nullptr) return {"null", isError};
    const json::rawValue& list =
        result->children[static_cast<std::size_t>(content - result->members.data())];
    if (list.type == json::kind::null) return {"null", isError};
    if (list.type != json::kind::array) return {std::nullopt, isError};
    std::optional<std::string> document;
    json::array texts;
    bool misshapen = false;
    for (const json::rawValue& item : list.children) {
        if (item.type == json::kind::null) continue;
        if (item.type != json::kind::object) return {std::nullopt, isError};
        const auto type = stringMember(item, "type", misshapen);
        const auto text = stringMember(item, "text", misshapen);
        if (misshapen) return {std::nullopt, isError};
        if (document || *type != "text") continue;
        if (auto doc = json::parse(*text)) {
            document = json::write(*doc);
        } else {
            texts.emplace_back(*text);
        }
    }
    if (document) return {document, isError};
    if (texts.size() == 1) return {json::write(texts.front()), isError};
    if (texts.empty()) return {"null", isError};
    return {json::write(json::value(std::move(texts))), isError};
}

void checkNormalised(std::string_view raw) {
    const mcp::toolResult got = mcp::normaliseToolResult(raw);
    const reference want = normaliseTheLongWay(raw);
    FUZZ_CHECK(got.isError == want.isError);
    FUZZ_CHECK(json::write(got.value) == want.written.value_or(json::write(std::string(raw))));
    const json::value v = got.value;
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
