#include "query/request.hpp"

namespace tavrin::query {

namespace {

base::error mismatch(json::kind got, std::string_view member, std::string_view want) {
    return base::error("cannot unmarshal " + std::string(json::kindName(got)) + " into member \"" +
                       std::string(member) + "\" of type " + std::string(want));
}

base::result<std::string> stringMember(const json::rawValue& obj, std::string_view name) {
    const json::rawMember* m = json::findMember(obj.members, name);
    if (m == nullptr) return std::string();
    auto v = json::parseRaw(m->raw);
    if (!v) return std::unexpected(v.error());
    if (v->type == json::kind::null) return std::string();
    if (v->type != json::kind::string) return std::unexpected(mismatch(v->type, name, "string"));
    return json::decodeString(m->raw);
}

}  // namespace

base::result<queryRequest> decodeQueryRequest(std::string_view body) {
    auto top = json::decodeFirstRaw(body);
    if (!top) return std::unexpected(top.error());
    queryRequest req;
    if (top->type == json::kind::null) return req;
    if (top->type != json::kind::object) {
        return std::unexpected(base::error("cannot unmarshal " +
                                           std::string(json::kindName(top->type)) +
                                           " into the query request"));
    }
    auto query = stringMember(*top, "query");
    if (!query) return std::unexpected(query.error());
    req.query = std::move(*query);
    auto tool = stringMember(*top, "tool");
    if (!tool) return std::unexpected(tool.error());
    req.tool = std::move(*tool);
    if (const json::rawMember* m = json::findMember(top->members, "args")) {
        auto args = json::parse(m->raw);
        if (!args) return std::unexpected(args.error());
        if (args->isObject()) {
            req.args = std::move(args->asObject());
        } else if (!args->isNull()) {
            auto k = args->isArray()    ? json::kind::array
                     : args->isString() ? json::kind::string
                     : args->isBool()   ? json::kind::boolean
                                        : json::kind::number;
            return std::unexpected(mismatch(k, "args", "object"));
        }
    }
    return req;
}

}  // namespace tavrin::query
