#include "mcp/tool_call.hpp"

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

// The result's content items, or nullopt when the result does not have the
// shape. One pass over the result keeps the three levels the shape needs.
std::optional<std::vector<contentItem>> decodeContent(std::string_view rawResult) {
    auto result = json::parseRaw(rawResult, 3);
    if (!result) return std::nullopt;
    std::vector<contentItem> items;
    if (result->type == json::kind::null) return items;
    if (result->type != json::kind::object) return std::nullopt;
    const json::rawMember* content = json::findMember(result->members, "content");
    if (content == nullptr) return items;
    const json::rawValue& list =
        result->children[static_cast<std::size_t>(content - result->members.data())];
    if (list.type == json::kind::null) return items;
    if (list.type != json::kind::array) return std::nullopt;
    items.reserve(list.children.size());
    for (const json::rawValue& item : list.children) {
        if (item.type == json::kind::null) continue;
        if (item.type != json::kind::object) return std::nullopt;
        contentItem decoded;
        if (!takeString(item, "type", decoded.type) || !takeString(item, "text", decoded.text)) {
            return std::nullopt;
        }
        items.push_back(std::move(decoded));
    }
    return items;
}

// The call, not yet started. Its arguments are built here rather than in
// callTool, whose frame would keep them for the whole exchange.
boost::asio::awaitable<logging::result<mcpJSONRPCResponse>> startToolCall(
    mcpClient& client, std::string name, std::optional<json::object> args) {
    json::object params;
    params.set("arguments", args ? json::value(std::move(*args)) : json::value(nullptr));
    params.set("name", std::move(name));
    return client.doRequest("tools/call", std::move(params), answerNeed::required);
}

logging::result<json::value> toolOutcome(logging::result<mcpJSONRPCResponse> answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    return normaliseToolResult(answer->Result);
}

}  // namespace

json::value normaliseToolResult(std::string_view rawResult) {
    auto items = decodeContent(rawResult);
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

boost::asio::awaitable<logging::result<json::value>> callTool(mcpClient& client, std::string name,
                                                              std::optional<json::object> args) {
    co_return toolOutcome(co_await startToolCall(client, std::move(name), std::move(args)));
}

}  // namespace tavrin::mcp
