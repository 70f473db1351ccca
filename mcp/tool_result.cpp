#include "mcp/tool_result.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/read.hpp"

namespace tavrin::mcp {

namespace {

struct contentItem {
    std::string type;
    std::string text;
};

// A string member by the record rule: absent or null leaves it empty; any
// other type fails the decode.
bool takeString(const json::rawValue& obj, std::string_view name, std::string& out) {
    const json::rawMember* m = json::findMember(obj.members, name);
    if (m == nullptr) return true;
    const json::kind k = json::rawKind(m->raw);
    if (k == json::kind::null) return true;
    if (k != json::kind::string) return false;
    out = json::decodeString(m->raw);
    return true;
}

// What one pass over the result gives: its content items (nullopt when the
// result does not have the shape) and its error flag. The pass keeps the
// three levels the shape needs.
struct decodedResult {
    std::optional<std::vector<contentItem>> items;
    bool isError = false;
};

decodedResult decodeContent(std::string_view rawResult) {
    auto result = json::parseRaw(rawResult, 3);
    if (!result) return {};
    decodedResult out{std::vector<contentItem>{}};
    if (result->type == json::kind::null) return out;
    if (result->type != json::kind::object) return {};
    if (const json::rawMember* flag = json::findMember(result->members, "isError")) {
        out.isError = flag->raw == "true";
    }
    const json::rawMember* content = json::findMember(result->members, "content");
    if (content == nullptr) return out;
    const json::rawValue& list =
        result->children[static_cast<std::size_t>(content - result->members.data())];
    if (list.type == json::kind::null) return out;
    if (list.type != json::kind::array) return {std::nullopt, out.isError};
    std::vector<contentItem>& items = *out.items;
    items.reserve(list.children.size());
    for (const json::rawValue& item : list.children) {
        if (item.type == json::kind::null) continue;
        if (item.type != json::kind::object) return {std::nullopt, out.isError};
        contentItem decoded;
        if (!takeString(item, "type", decoded.type) || !takeString(item, "text", decoded.text)) {
            return {std::nullopt, out.isError};
        }
        items.push_back(std::move(decoded));
    }
    return out;
}

json::value normalisedValue(std::string_view rawResult,
                            std::optional<std::vector<contentItem>>& items) {
    if (!items) return json::value(std::string(rawResult));
    json::array texts;
    for (contentItem& item : *items) {
        if (item.type != "text") continue;
        if (auto doc = json::parse(item.text)) return std::move(*doc);
        texts.emplace_back(std::move(item.text));
    }
    if (texts.size() == 1) return std::move(texts.front());
    if (texts.empty()) return json::value(nullptr);
    return json::value(std::move(texts));
}

}  // namespace

toolResult normaliseToolResult(std::string_view rawResult) {
    decodedResult decoded = decodeContent(rawResult);
    return {normalisedValue(rawResult, decoded.items), decoded.isError};
}

}  // namespace tavrin::mcp
