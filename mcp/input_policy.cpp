#include "mcp/input_policy.hpp"

#include <boost/url/parse.hpp>

#include "json/read.hpp"
#include "json/write.hpp"
#include "text/text.hpp"

namespace tavrin::mcp {

namespace {

constexpr std::string_view methodNotFound = "{\"code\":-32601,\"message\":\"Method not found\"}";

bool fileURI(std::string_view item) {
    if (item.empty() || !text::visibleASCII(item)) return false;
    const auto parsed = boost::urls::parse_uri(item);
    if (!parsed) return false;
    std::string scheme(parsed->scheme());
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return scheme == "file" && parsed->has_authority();
}

}  // namespace

inputPolicy::inputPolicy(std::vector<std::string> roots) : roots_(std::move(roots)) {
    rootsResult_ = "{\"roots\":[";
    for (std::size_t i = 0; i < roots_.size(); ++i) {
        if (i > 0) rootsResult_ += ',';
        rootsResult_ += "{\"uri\":";
        json::writeString(rootsResult_, roots_[i]);
        rootsResult_ += '}';
    }
    rootsResult_ += "]}";
}

inputAnswer inputPolicy::answer(std::string_view method) const {
    if (method == "ping") return {false, "{}"};
    if (method == "elicitation/create") return {false, "{\"action\":\"decline\"}"};
    if (method == "roots/list") return {false, rootsResult_};
    return {true, std::string(methodNotFound)};
}

std::string inputPolicy::reply(std::string_view id, std::string_view rawMethod) const {
    const inputAnswer given = json::rawKind(rawMethod) == json::kind::string
                                  ? answer(json::decodeString(rawMethod))
                                  : inputAnswer{true, std::string(methodNotFound)};
    std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
    out += id;
    out += given.refused ? ",\"error\":" : ",\"result\":";
    out += given.json;
    out += '}';
    return out;
}

base::result<std::vector<std::string>> parseRoots(std::string_view list) {
    std::vector<std::string> roots;
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view item = text::trimSpace(list.substr(0, comma));
        if (item.empty())
            return std::unexpected(base::error(base::errorKind::config, "empty entry"));
        if (!fileURI(item)) {
            return std::unexpected(
                base::error(base::errorKind::config, std::string(item) + ": want a file:// URI"));
        }
        roots.emplace_back(item);
        if (comma == std::string_view::npos) return roots;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace tavrin::mcp
