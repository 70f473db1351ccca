#include "query/request.hpp"

#include <array>

#include "text/text.hpp"

namespace tavrin::query {

namespace {

base::error mismatch(json::kind got, std::string_view member, std::string_view want) {
    return base::error(base::errorKind::parse,
                       "cannot unmarshal " + std::string(json::kindName(got)) + " into member \"" +
                           std::string(member) + "\" of type " + std::string(want));
}

// An absent member and a null both give an empty string, so callers can't tell either from "". A
// number such as 5 fails through mismatch.
base::result<std::string> stringMember(std::string_view raw, std::string_view name) {
    if (raw.empty()) return std::string();
    const json::kind k = json::rawKind(raw);
    if (k == json::kind::null) return std::string();
    if (k != json::kind::string) return std::unexpected(mismatch(k, name, "string"));
    return json::decodeString(raw);
}

constexpr std::array<std::string_view, 3> requestFields{"query", "tool", "args"};

}  // namespace

base::result<queryRequest> decodeQueryRequest(std::string_view body) {
    std::array<std::string_view, 3> found;
    json::fieldScan fields(requestFields, found);
    auto top = json::scanFirstRaw(body, fields);
    if (!top) return std::unexpected(top.error());
    queryRequest req;
    if (*top == json::kind::null) return req;
    if (*top != json::kind::object) {
        return std::unexpected(base::error(
            base::errorKind::parse,
            "cannot unmarshal " + std::string(json::kindName(*top)) + " into the query request"));
    }
    const auto [queryRaw, toolRaw, argsRaw] = found;
    auto query = stringMember(queryRaw, "query");
    if (!query) return std::unexpected(query.error());
    req.query = std::move(*query);
    auto tool = stringMember(toolRaw, "tool");
    if (!tool) return std::unexpected(tool.error());
    req.tool = std::move(*tool);
    // No arguments, as most direct calls of a tool that takes none send
    // them, need no parse.
    if (argsRaw == "{}") {
        req.args.emplace();
    } else if (!argsRaw.empty()) {
        auto args = json::parse(argsRaw);
        if (!args) return std::unexpected(args.error());
        if (args->isObject()) {
            req.args = std::move(args->asObject());
        } else if (!args->isNull()) {
            return std::unexpected(mismatch(json::rawKind(argsRaw), "args", "object"));
        }
    }
    return req;
}

base::result<json::object> decodeArguments(std::string_view body) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::object{};
    auto args = json::parse(body);
    if (!args) return std::unexpected(args.error());
    if (!args->isObject()) {
        return std::unexpected(
            base::error(base::errorKind::parse,
                        "cannot unmarshal " +
                            std::string(json::kindName(json::rawKind(text::trimSpace(body)))) +
                            " into the arguments"));
    }
    return std::move(args->asObject());
}

}  // namespace tavrin::query
