// Reading what a server of the stateless revision answers: the kind of a
// result ("resultType"), server/discover's result, the errors that only such
// a server gives (-32020 header mismatch, -32021 missing client capability,
// -32022 unsupported protocol version with the revisions it supports), and
// what a tool listing says of each tool (its x-mcp-header marks, whether a
// call may be made twice). Pure: safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mcp/modern_request.hpp"

namespace tavrin::mcp {

enum class resultKind { complete, inputRequired };

// A result without "resultType" is complete (an earlier server's).
resultKind resultKindOf(std::string_view rawResult);

// What an input_required result asks for: each input request's key and
// method, in the order the server wrote them, and its requestState as the
// server wrote it (raw JSON, echoed byte for byte), "" when it gave none.
struct inputRequest {
    std::string key;
    std::string method;
};
struct inputRequired {
    std::vector<inputRequest> requests;
    std::string requestState;
};
inputRequired readInputRequired(std::string_view rawResult);

// How long a listing may be kept ("ttlMs") and whether a shared
// intermediary may keep it ("cacheScope":"public"; "private", or none, may
// not): tavrin answers many callers, so only a shared one is kept.
struct cacheHint {
    std::chrono::milliseconds ttl{0};
    bool shared = false;
};
cacheHint cacheHintOf(std::string_view rawResult);

struct discovery {
    std::vector<std::string> supported;
    std::string serverName;  // _meta's serverInfo, "" when not given
    std::string serverVersion;
};

// server/discover's result; fails with "no supportedVersions in the
// server/discover result" for one that is not an object holding that array
// of strings.
base::result<discovery> readDiscovery(std::string_view rawResult);

inline constexpr std::int64_t headerMismatch = -32020;
inline constexpr std::int64_t missingCapability = -32021;
inline constexpr std::int64_t unsupportedVersion = -32022;

struct modernError {
    std::int64_t code = 0;
    std::vector<std::string> supported;  // -32022's data.supported
};

// The modern error a JSON-RPC error's raw text holds; nullopt for any other.
std::optional<modernError> modernErrorOf(std::string_view rawError);

// What a listing says of one tool.
struct toolFacts {
    std::vector<paramHeader> marked;
    // readOnlyHint or idempotentHint: a call that can do no harm twice.
    bool repeatable = false;
    // Why its marks make it unusable over HTTP; "" when they do not.
    std::string refused;
};

// Every tool of a tools/list result, by name; marks read only when
// withMarks (HTTP). Tools without a name string are left out.
std::map<std::string, toolFacts, std::less<>> readToolFacts(std::string_view rawResult,
                                                            bool withMarks);

// The listing without the tools facts refuses, as its writer writes it;
// rawResult itself when none is refused.
std::string withoutRefused(std::string_view rawResult,
                           const std::map<std::string, toolFacts, std::less<>>& facts);

}  // namespace tavrin::mcp
