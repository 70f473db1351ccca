#include "face/handshake.hpp"

#include <array>

#include "json/read.hpp"
#include "json/write.hpp"

namespace tavrin::face {

namespace {

// The capabilities and the flags in them that promise notifications tavrin
// cannot bring to the client yet (a list's changes it brings, to the
// sessions' own streams).
struct unrelayedFlag {
    std::string_view capability;
    std::string_view flag;
};
constexpr std::array<unrelayedFlag, 1> unrelayed{{
    {"resources", "subscribe"},
}};

json::object relayedCapabilities(const json::value* offered) {
    if (offered == nullptr || !offered->isObject()) return {};
    json::object out = offered->asObject();
    for (const unrelayedFlag& row : unrelayed) {
        const json::value* capability = out.find(row.capability);
        if (capability == nullptr || !capability->isObject()) continue;
        json::object kept;
        for (const auto& [name, value] : capability->asObject())
            if (name != row.flag) kept.set(name, value);
        out.set(std::string(row.capability), std::move(kept));
    }
    return out;
}

}  // namespace

std::string initializeResult(std::string_view serverResult, downstreamRevision revision) {
    auto parsed = json::parse(serverResult);
    const json::object none;
    const json::object& server = parsed && parsed->isObject() ? parsed->asObject() : none;
    json::object result;
    result.set("capabilities", relayedCapabilities(server.find("capabilities")));
    const json::value* info = server.find("serverInfo");
    result.set("serverInfo", info != nullptr && info->isObject() ? *info : json::object{});
    const json::value* instructions = server.find("instructions");
    if (instructions != nullptr && instructions->isString())
        result.set("instructions", *instructions);
    result.set("protocolVersion", std::string(revision.name()));
    return json::write(result);
}

}  // namespace tavrin::face
