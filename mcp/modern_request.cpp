#include "mcp/modern_request.hpp"

#include <algorithm>
#include <utility>

#include "http/credentials.hpp"
#include "json/write.hpp"
#include "text/text.hpp"

namespace tavrin::mcp {

namespace {

constexpr std::string_view markKey = "x-mcp-header";
constexpr std::string_view encodedStart = "=?base64?";
constexpr std::string_view encodedEnd = "?=";

bool headerSafe(char c) noexcept {
    return c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e);
}

// A header name's token character (RFC 9110's tchar).
bool tokenChar(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool headerToken(std::string_view name) noexcept {
    return !name.empty() && std::ranges::all_of(name, tokenChar);
}

// Walks a schema, finding its marks: reachable says whether node is the
// root or reached from it through "properties" keys alone (path).
class markWalk {
  public:
    std::vector<paramHeader> found;
    std::string fault;

    void walk(const json::value& node, bool reachable, std::vector<std::string>& path) {
        if (!fault.empty()) return;
        if (node.isArray()) {
            for (const json::value& each : node.asArray())
                walk(each, false, path);
            return;
        }
        if (!node.isObject()) return;
        const json::object& schema = node.asObject();
        if (const json::value* mark = schema.find(markKey)) take(*mark, schema, reachable, path);
        for (const auto& [key, child] : schema) {
            if (key == "properties" && child.isObject()) {
                for (const auto& [name, property] : child.asObject()) {
                    path.push_back(name);
                    walk(property, reachable, path);
                    path.pop_back();
                }
            } else if (key != markKey) {
                walk(child, false, path);
            }
        }
    }

  private:
    void take(const json::value& mark, const json::object& schema, bool reachable,
              const std::vector<std::string>& path) {
        if (!reachable || path.empty()) {
            fault = "x-mcp-header on a parameter not reached through properties alone";
            return;
        }
        const std::string shown = "x-mcp-header of " + path.back();
        if (!mark.isString() || !headerToken(mark.asString())) {
            fault = shown + " is not a header name";
            return;
        }
        const json::value* type = schema.find("type");
        const bool primitive = type != nullptr && type->isString() &&
                               (type->asString() == "string" || type->asString() == "integer" ||
                                type->asString() == "boolean");
        if (!primitive) {
            fault = shown + " marks a parameter that is not a string, integer or boolean";
            return;
        }
        const std::string& name = mark.asString();
        for (const paramHeader& earlier : found) {
            if (text::equalFold(earlier.name, name)) {
                fault = "x-mcp-header " + name + " given twice";
                return;
            }
        }
        found.push_back({path, name});
    }
};

// The value at path in arguments; nullptr when any step is missing.
const json::value* valueAt(const json::object& arguments, const std::vector<std::string>& path) {
    const json::object* at = &arguments;
    const json::value* found = nullptr;
    for (const std::string& step : path) {
        if (at == nullptr) return nullptr;
        found = at->find(step);
        if (found == nullptr) return nullptr;
        at = found->isObject() ? &found->asObject() : nullptr;
    }
    return found;
}

// The header text of a marked parameter's value; nullopt for none to send.
std::optional<std::string> paramText(const json::value& v) {
    if (v.isString()) return headerValue(v.asString());
    if (v.isBool()) return std::string(v.asBool() ? "true" : "false");
    std::string out;
    if (v.isInteger()) {
        json::writeInteger(out, v.asInteger());
        return out;
    }
    if (v.isUnsigned() || v.isNumber()) {
        json::write(out, v);
        return out;
    }
    return std::nullopt;
}

// Whether a header value is sent as it is (headerValue).
bool plainValue(std::string_view value) {
    return std::ranges::all_of(value, headerSafe) &&
           (value.empty() || (!text::isSpace(static_cast<unsigned char>(value.front())) &&
                              !text::isSpace(static_cast<unsigned char>(value.back())))) &&
           !(value.starts_with(encodedStart) && value.ends_with(encodedEnd));
}

// One Mcp-Param-NAME per marked parameter that arguments hold (requestHeaders).
void addParamHeaders(std::vector<http::header>& out, const std::vector<paramHeader>& marked,
                     const json::object& arguments) {
    for (const paramHeader& param : marked) {
        const json::value* v = valueAt(arguments, param.path);
        if (v == nullptr) continue;
        if (std::optional<std::string> text = paramText(*v)) {
            out.push_back({"Mcp-Param-" + param.name, std::move(*text)});
        }
    }
}

}  // namespace

json::object requestMeta(std::string_view revision, bool offersRoots) {
    json::object capabilities;
    if (offersRoots) capabilities.set("roots", json::object{});
    json::object meta;
    meta.set("io.modelcontextprotocol/clientCapabilities", std::move(capabilities));
    meta.set("io.modelcontextprotocol/clientInfo",
             json::object{{"name", clientName}, {"version", clientVersion}});
    meta.set("io.modelcontextprotocol/protocolVersion", revision);
    return meta;
}

std::string headerValue(std::string_view value) {
    if (plainValue(value)) return std::string(value);
    std::string out(encodedStart);
    http::appendBase64(out, value);
    out += encodedEnd;
    return out;
}

base::result<std::vector<paramHeader>> paramHeadersOf(const json::value& inputSchema) {
    markWalk walk;
    std::vector<std::string> path;
    walk.walk(inputSchema, true, path);
    if (!walk.fault.empty()) {
        return std::unexpected(base::error(base::errorKind::protocol, std::move(walk.fault)));
    }
    return std::move(walk.found);
}

std::vector<http::header> requestHeaders(std::string_view method,
                                         std::optional<std::string_view> name,
                                         const std::vector<paramHeader>& marked,
                                         const json::object* arguments) {
    std::vector<http::header> out;
    out.reserve(2 + marked.size());
    out.push_back({"Mcp-Method", std::string(method)});
    if (name) out.push_back({"Mcp-Name", headerValue(*name)});
    if (arguments != nullptr) addParamHeaders(out, marked, *arguments);
    return out;
}

heldRequestHeaders::heldRequestHeaders(std::string_view revision, std::string_view method,
                                       std::optional<std::string_view> name,
                                       const std::vector<paramHeader>& marked,
                                       const json::object* arguments,
                                       std::span<const http::heldHeader> call) {
    if (arguments != nullptr && !marked.empty()) {
        params_.reserve(marked.size());
        addParamHeaders(params_, marked, *arguments);
    }
    add("MCP-Protocol-Version", revision);
    add("Mcp-Method", method);
    if (name) {
        if (!plainValue(*name)) encodedName_ = headerValue(*name);
        add("Mcp-Name", encodedName_.empty() ? *name : std::string_view(encodedName_));
    }
    for (const http::header& each : params_)
        add(each.name, each.value);
    for (const http::heldHeader& each : call)
        add(each.name, each.value);
}

std::span<const http::heldHeader> heldRequestHeaders::headers() const noexcept {
    if (!many_.empty()) return many_;
    return {few_.data(), count_};
}

void heldRequestHeaders::add(std::string_view name, std::string_view value) {
    if (many_.empty() && count_ < few_.size()) {
        few_[count_++] = {name, value};
        return;
    }
    if (many_.empty()) many_.assign(few_.begin(), few_.begin() + count_);
    many_.push_back({name, value});
}

}  // namespace tavrin::mcp
