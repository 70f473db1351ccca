#include "rest/catalog.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "http/clean_path.hpp"
#include "logging/log.hpp"
#include "rest/openapi.hpp"

namespace tavrin::rest {

namespace {

// Every loop builds its own catalog from the same listings: a warning is
// written once for the process.
void warnOnce(const std::string& message, std::initializer_list<logging::attr> fields) {
    static std::mutex mutex;
    static std::set<std::string> written;
    std::string key = message;
    for (const logging::attr& field : fields)
        key += "\n" + std::string(field.key) + "=" + std::string(field.value);
    {
        std::lock_guard lock(mutex);
        if (!written.insert(std::move(key)).second) return;
    }
    logging::logWarn(message, fields);
}

std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::string strongTag(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return "\"" + hex(digest, std::min<std::size_t>(size, 16)) + "\"";
}

bool unreserved(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ",";
        out += name;
    }
    return out;
}

}  // namespace

const restTool* catalog::find(std::string_view name) const noexcept {
    auto it = std::lower_bound(tools.begin(), tools.end(), name,
                               [](const restTool& t, std::string_view n) { return t.name < n; });
    return it != tools.end() && it->name == name ? &*it : nullptr;
}

std::string pathSegment(std::string_view name) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        if (unreserved(c)) {
            out += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

std::string operationID(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (!unreserved(c) || c == '-' || c == '.' || c == '~') c = '_';
    return out;
}

std::shared_ptr<const catalog> buildCatalog(query::toolListing listing,
                                            std::string_view handshakeResult,
                                            const documentSettings& settings) {
    auto built = std::make_shared<catalog>();
    built->listing = std::move(listing);
    // By operation id; /query's is taken.
    std::map<std::string, std::vector<const json::object*>> byID{{"query", {}}};
    for (const json::value& tool : built->listing.tools) {
        const json::value* name = tool.asObject().find("name");
        if (name == nullptr || !name->isString()) continue;
        const std::string& n = name->asString();
        if (n.empty() || !http::isCleanPath("/tools/" + n)) {
            warnOnce("tavrin: rest: tool left out, no clean path serves it", {{"tool", n}});
            continue;
        }
        byID[operationID(n)].push_back(&tool.asObject());
    }
    std::vector<describedTool> described;
    for (auto& [id, tools] : byID) {
        const bool taken = id == "query";
        if (tools.size() == 1 && !taken) {
            described.push_back({pathSegment(tools[0]->find("name")->asString()), id, tools[0]});
            continue;
        }
        if (tools.empty()) continue;
        std::vector<std::string> names;
        if (taken) names.emplace_back("/query");
        for (const json::object* t : tools)
            names.push_back(t->find("name")->asString());
        warnOnce("tavrin: rest: tools left out, their operation ids collide",
                 {{"operation_id", id}, {"tools", joined(names)}});
    }
    for (const describedTool& d : described) {
        const std::string& name = d.definition->find("name")->asString();
        const json::value* input = d.definition->find("inputSchema");
        restTool tool{name, input != nullptr ? schema::compiledSchema::compile(*input)
                                             : schema::compiledSchema()};
        if (!tool.input.enforced()) {
            warnOnce("tavrin: rest: input schema not enforced",
                     {{"tool", name}, {"unchecked", joined(tool.input.uncheckedKeywords())}});
        }
        built->tools.push_back(std::move(tool));
    }
    std::sort(built->tools.begin(), built->tools.end(),
              [](const restTool& a, const restTool& b) { return a.name < b.name; });
    built->document = openAPIDocument(described, handshakeResult, settings.bearer);
    built->etag = strongTag(built->document);
    return built;
}

}  // namespace tavrin::rest
