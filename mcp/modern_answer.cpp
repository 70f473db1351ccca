#include "mcp/modern_answer.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "json/read.hpp"
#include "json/write.hpp"

namespace tavrin::mcp {

namespace {

std::vector<std::string> strings(const json::value* v) {
    std::vector<std::string> out;
    if (v == nullptr || !v->isArray()) return out;
    for (const json::value& each : v->asArray())
        if (each.isString()) out.push_back(each.asString());
    return out;
}

const json::object* objectAt(const json::object& o, std::string_view key) {
    const json::value* v = o.find(key);
    return v != nullptr && v->isObject() ? &v->asObject() : nullptr;
}

bool isTrue(const json::object* o, std::string_view key) {
    if (o == nullptr) return false;
    const json::value* v = o->find(key);
    return v != nullptr && v->isBool() && v->asBool();
}

// Each member of inputRequests, in order, with its request's method.
class requestsScan final : public json::rawVisitor {
  public:
    explicit requestsScan(std::vector<inputRequest>& out) : out_(out) {}
    void member(std::string_view key, std::string_view raw) override {
        constexpr std::array<std::string_view, 1> names{"method"};
        std::array<std::string_view, 1> found;
        json::fieldScan fields(names, found);
        std::string method;
        if (json::scanRaw(raw, fields) && json::rawKind(found[0]) == json::kind::string)
            method = json::decodeString(found[0]);
        out_.push_back({std::string(key), std::move(method)});
    }

  private:
    std::vector<inputRequest>& out_;
};

// The result's inputRequests, scanned as they are read, and requestState.
class inputRequiredScan final : public json::rawVisitor {
  public:
    explicit inputRequiredScan(inputRequired& out) : out_(out), requests_(out.requests) {}
    rawVisitor* enterMember(std::string_view key) override {
        return key == "inputRequests" ? &requests_ : nullptr;
    }
    void member(std::string_view key, std::string_view raw) override {
        if (key == "requestState" && json::rawKind(raw) == json::kind::string)
            out_.requestState = std::string(raw);
    }

  private:
    inputRequired& out_;
    requestsScan requests_;
};

}  // namespace

inputRequired readInputRequired(std::string_view rawResult) {
    inputRequired out;
    inputRequiredScan scan(out);
    if (!json::scanRaw(rawResult, scan)) return {};
    return out;
}

resultKind resultKindOf(std::string_view rawResult) {
    // Most results are complete: one that never writes the string is.
    constexpr std::string_view asking = R"("input_required")";
    if (::memmem(rawResult.data(), rawResult.size(), asking.data(), asking.size()) == nullptr)
        return resultKind::complete;
    constexpr std::array<std::string_view, 1> names{"resultType"};
    std::array<std::string_view, 1> found;
    json::fieldScan fields(names, found);
    if (rawResult.empty() || !json::scanRaw(rawResult, fields)) return resultKind::complete;
    return found[0] == R"("input_required")" ? resultKind::inputRequired : resultKind::complete;
}

cacheHint cacheHintOf(std::string_view rawResult) {
    constexpr std::array<std::string_view, 2> names{"ttlMs", "cacheScope"};
    std::array<std::string_view, 2> found;
    json::fieldScan fields(names, found);
    if (rawResult.empty() || !json::scanRaw(rawResult, fields)) return {};
    cacheHint out;
    out.shared = found[1] == R"("public")";
    std::int64_t ttl = 0;
    for (char c : found[0]) {
        if (c < '0' || c > '9' || ttl > 86'400'000) return {};
        ttl = ttl * 10 + (c - '0');
    }
    out.ttl = std::chrono::milliseconds(ttl);
    return out;
}

base::result<discovery> readDiscovery(std::string_view rawResult) {
    auto parsed = json::parse(rawResult);
    const json::value* versions = nullptr;
    if (parsed && parsed->isObject()) versions = parsed->asObject().find("supportedVersions");
    if (versions == nullptr || !versions->isArray()) {
        return std::unexpected(base::error(base::errorKind::protocol,
                                           "no supportedVersions in the server/discover result"));
    }
    discovery out;
    out.supported = strings(versions);
    if (const json::object* meta = objectAt(parsed->asObject(), "_meta")) {
        if (const json::object* info = objectAt(*meta, "io.modelcontextprotocol/serverInfo")) {
            if (const json::value* name = info->find("name"); name && name->isString())
                out.serverName = name->asString();
            if (const json::value* version = info->find("version"); version && version->isString())
                out.serverVersion = version->asString();
        }
    }
    return out;
}

std::optional<modernError> modernErrorOf(std::string_view rawError) {
    auto parsed = json::parse(rawError);
    if (!parsed || !parsed->isObject()) return std::nullopt;
    const json::value* code = parsed->asObject().find("code");
    if (code == nullptr || !code->isInteger()) return std::nullopt;
    const std::int64_t n = code->asInteger();
    if (n != headerMismatch && n != missingCapability && n != unsupportedVersion)
        return std::nullopt;
    modernError out{n, {}};
    if (const json::object* data = objectAt(parsed->asObject(), "data"))
        out.supported = strings(data->find("supported"));
    return out;
}

std::map<std::string, toolFacts, std::less<>> readToolFacts(std::string_view rawResult,
                                                            bool withMarks) {
    std::map<std::string, toolFacts, std::less<>> out;
    auto parsed = json::parse(rawResult);
    if (!parsed || !parsed->isObject()) return out;
    const json::value* tools = parsed->asObject().find("tools");
    if (tools == nullptr || !tools->isArray()) return out;
    for (const json::value& tool : tools->asArray()) {
        if (!tool.isObject()) continue;
        const json::value* name = tool.asObject().find("name");
        if (name == nullptr || !name->isString()) continue;
        toolFacts facts;
        const json::object* hints = objectAt(tool.asObject(), "annotations");
        facts.repeatable = isTrue(hints, "readOnlyHint") || isTrue(hints, "idempotentHint");
        if (withMarks) {
            if (const json::value* schema = tool.asObject().find("inputSchema")) {
                auto marked = paramHeadersOf(*schema);
                if (marked) {
                    facts.marked = std::move(*marked);
                } else {
                    facts.refused = marked.error().message();
                }
            }
        }
        out.insert_or_assign(name->asString(), std::move(facts));
    }
    return out;
}

std::string withoutRefused(std::string_view rawResult,
                           const std::map<std::string, toolFacts, std::less<>>& facts) {
    const bool anyRefused =
        std::ranges::any_of(facts, [](const auto& entry) { return !entry.second.refused.empty(); });
    if (!anyRefused) return std::string(rawResult);
    auto parsed = json::parse(rawResult);
    if (!parsed || !parsed->isObject()) return std::string(rawResult);
    json::object result = parsed->asObject();
    const json::value* tools = result.find("tools");
    if (tools == nullptr || !tools->isArray()) return std::string(rawResult);
    json::array kept;
    for (const json::value& tool : tools->asArray()) {
        const json::value* name = tool.isObject() ? tool.asObject().find("name") : nullptr;
        if (name != nullptr && name->isString()) {
            auto found = facts.find(name->asString());
            if (found != facts.end() && !found->second.refused.empty()) continue;
        }
        kept.push_back(tool);
    }
    result.set("tools", std::move(kept));
    std::string out;
    json::write(out, result);
    return out;
}

}  // namespace tavrin::mcp
