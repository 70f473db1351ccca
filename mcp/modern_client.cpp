// The client's part for the stateless revision (2026-07-28): the open by
// server/discover, with the era detection of TAVRIN_MCP_PROTOCOL=auto, and
// each request with its _meta and headers, answered as the revision says.
#include <algorithm>
#include <utility>

#include "json/read.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"
#include "mcp/client.hpp"

namespace tavrin::mcp {

namespace {

constexpr std::string_view discoverMethod = "server/discover";
constexpr std::string_view listMethod = "tools/list";
constexpr std::string_view callMethod = "tools/call";
constexpr std::string_view rpcPrefix = "rpc error: ";

// How long a pipe's server is given to answer the probe before it is taken
// for one of the handshake's era, which may never answer it.
constexpr std::chrono::seconds probeLimit(5);

// The most pages of one listing.
constexpr int maxListPages = 100;

// How often one request is sent again with the input its result asked for.
constexpr int maxInputRounds = 3;

// The request's parameters for the next round: the first round's, the
// policy's answers to what was asked (refused ones left out, as the
// revision's answers have no error) and the requestState as it came.
json::object nextRound(const json::object& first, const inputRequired& asked,
                       const inputPolicy& policy) {
    json::object responses;
    for (const inputRequest& each : asked.requests) {
        inputAnswer given = policy.answer(each.method);
        if (!given.refused) responses.set(each.key, json::writtenText{std::move(given.json)});
    }
    json::object params = first;
    params.set("inputResponses", std::move(responses));
    if (!asked.requestState.empty())
        params.set("requestState", json::writtenText{asked.requestState});
    return params;
}

// "input required: " and the methods the last round asked for, in order.
base::error stillAsking(const inputRequired& asked) {
    std::string methods;
    for (const inputRequest& each : asked.requests)
        methods += (methods.empty() ? "" : ", ") + each.method;
    return base::error(base::errorKind::protocol, "input required: " + methods);
}

// The raw JSON-RPC error of an rpc failure; "" for any other.
std::string_view rawError(const base::error& failure) {
    const std::string& text = failure.message();
    if (failure.kind() != base::errorKind::rpc || !text.starts_with(rpcPrefix)) return {};
    return std::string_view(text).substr(rpcPrefix.size());
}

std::string_view modernErrorName(std::int64_t code) {
    if (code == headerMismatch) return "header mismatch";
    if (code == missingCapability) return "missing client capability";
    return "unsupported protocol version";
}

// The failure naming the modern error it holds.
base::error named(const modernError& refused, std::string_view raw) {
    return base::error(base::errorKind::rpc,
                       std::string(rpcPrefix) + std::string(modernErrorName(refused.code)) + " (" +
                           std::to_string(refused.code) + "): " + std::string(raw));
}

bool speaks(const std::vector<std::string>& supported, std::string_view revision) {
    return std::ranges::find(supported, revision) != supported.end();
}

using toolBook = std::map<std::string, toolFacts, std::less<>>;

// What the listing says of the tool a call's params name; nullptr for one
// it does not list.
const toolFacts* factsOf(const toolBook* known, const json::object& params) {
    const json::value* name = params.find("name");
    if (known == nullptr || name == nullptr || !name->isString()) return nullptr;
    auto found = known->find(name->asString());
    return found == known->end() ? nullptr : &found->second;
}

// What a request's headers name of its params: a call's tool and arguments.
struct namedInParams {
    std::optional<std::string_view> name;
    const json::object* arguments = nullptr;
};

namedInParams namedIn(std::string_view method, const json::object& params) {
    namedInParams out;
    if (method != callMethod) return out;
    const json::value* named = params.find("name");
    if (named != nullptr && named->isString()) out.name = named->asString();
    const json::value* given = params.find("arguments");
    if (given != nullptr && given->isObject()) out.arguments = &given->asObject();
    return out;
}

// Appends the _meta member's value: the client's own, then the asking
// request's trace context when it carries one ("traceparent" and
// "tracestate" sort after the client's names).
void writeMeta(std::string& out, std::string_view client, const callContext* call) {
    if (call == nullptr || call->traceparent().empty()) {
        out += client;
        return;
    }
    out += client.substr(0, client.size() - 1);
    out += ",\"traceparent\":";
    json::writeString(out, call->traceparent());
    if (!call->tracestate().empty()) {
        out += ",\"tracestate\":";
        json::writeString(out, call->tracestate());
    }
    out += '}';
}

constexpr std::string_view metaKey = "_meta";

// The message of a stateless request under id: params with the _meta
// member written in its place (one of params' own left out), so that no
// attempt copies them.
std::string modernMessage(std::int64_t id, std::string_view method, const json::object& params,
                          std::string_view clientMeta, const callContext* call) {
    std::string out;
    // Room for most requests' whole message, the _meta member's included.
    out.reserve(512);
    writeMessageStart(out, id, messageKind::request, method);
    out += '{';
    std::string_view comma;
    bool placed = false;
    for (const auto& [key, value] : params) {
        if (key == metaKey) continue;
        if (!placed && std::string_view(key) > metaKey) {
            out += "\"_meta\":";
            writeMeta(out, clientMeta, call);
            placed = true;
            comma = ",";
        }
        out += comma;
        json::writeString(out, key);
        out += ':';
        json::write(out, value);
        comma = ",";
    }
    if (!placed) {
        out += comma;
        out += "\"_meta\":";
        writeMeta(out, clientMeta, call);
    }
    out += "}}";
    return out;
}

// The parameters without _meta, for a request of the handshake's era.
json::object withoutMeta(const json::object& params) {
    std::vector<json::object::member> kept;
    for (const auto& member : params)
        if (member.first != metaKey) kept.push_back(member);
    return json::object::fromSortedUnique(std::move(kept));
}

// Whether a failure lost the request's answer: the connection or its stream
// ended before it came.
bool answerLost(const base::error& failure) {
    return failure.kind() == base::errorKind::transport ||
           (failure.kind() == base::errorKind::parse &&
            failure.message().ends_with("no JSON-RPC response in answer"));
}

// Whether the same request may be sent once more when its answer was lost:
// it can do no harm twice.
bool repeatable(std::string_view method, const toolFacts* tool) {
    if (method == discoverMethod || method.ends_with("/list")) return true;
    return method == callMethod && tool != nullptr && tool->repeatable;
}

// What the era probe's answer says of the server.
enum class era { modern, legacy, failed };

struct probeReading {
    era found = era::failed;
    std::string reason;
};

// A server that answered the probe with anything but the revision's result
// or errors is of the handshake's era when it refused it on HTTP with a 4xx,
// or, on a pipe, with any JSON-RPC error or not in time.
probeReading readProbeFailure(const base::error& failure, unsigned status, bool overHTTP) {
    const base::errorKind kind = failure.kind();
    const bool refused = overHTTP
                             ? status >= 400 && status <= 499
                             : kind == base::errorKind::rpc || kind == base::errorKind::timeout;
    return {refused ? era::legacy : era::failed,
            std::string(discoverMethod) + ": " + failure.message()};
}

void logEra(std::string_view found, std::string_view reason) {
    logging::logInfo("tavrin: mcp era",
                     {{"era", std::string(found)}, {"reason", std::string(reason)}});
}

}  // namespace

std::string mcpClient::serverShown() const {
    std::lock_guard lock(sessionMutex_);
    return serverShown_;
}

std::shared_ptr<const mcpClient::factsByTool> mcpClient::facts() const {
    std::lock_guard lock(sessionMutex_);
    return facts_;
}

std::string mcpClient::takeListing(std::string_view rawResult) {
    const factsByTool page = readToolFacts(rawResult, carrier_->sendsHeaders());
    for (const auto& [name, tool] : page) {
        if (!tool.refused.empty()) {
            logging::logWarn("tavrin: tool left out", {{"tool", name}, {"reason", tool.refused}});
        }
    }
    {
        std::lock_guard lock(sessionMutex_);
        auto merged = std::make_shared<factsByTool>(facts_ ? *facts_ : factsByTool{});
        for (const auto& [name, tool] : page)
            merged->insert_or_assign(name, tool);
        facts_ = std::move(merged);
    }
    return withoutRefused(rawResult, page);
}

std::shared_ptr<const std::string> mcpClient::keptListing() const {
    std::lock_guard lock(sessionMutex_);
    if (keptListing_ && std::chrono::steady_clock::now() < keptUntil_) return keptListing_;
    return nullptr;
}

void mcpClient::forgetListing() {
    std::lock_guard lock(sessionMutex_);
    keptListing_.reset();
}

void mcpClient::keepListing(const std::string& result) {
    const cacheHint hint = cacheHintOf(result);
    if (!hint.shared || hint.ttl.count() == 0) return;
    auto kept = std::make_shared<const std::string>(result);
    std::lock_guard lock(sessionMutex_);
    keptListing_ = std::move(kept);
    keptUntil_ = std::chrono::steady_clock::now() + hint.ttl;
}

boost::asio::awaitable<void> mcpClient::learnTools() {
    std::string cursor;
    for (int page = 0; page < maxListPages; ++page) {
        json::object params;
        if (!cursor.empty()) params.set("cursor", cursor);
        std::string method(listMethod);
        auto listed =
            co_await doRequest(std::move(method), std::move(params), answerNeed::required);
        if (!listed) {
            logging::logWarn("tavrin: tools not listed", {{"error", listed.error().message()}});
            co_return;
        }
        auto result = json::parse(listed->Result);
        const json::value* next =
            result && result->isObject() ? result->asObject().find("nextCursor") : nullptr;
        if (next == nullptr || !next->isString() || next->asString().empty() ||
            next->asString() == cursor) {
            break;
        }
        cursor = next->asString();
    }
}

boost::asio::awaitable<base::result<std::string>> mcpClient::openStateless() {
    const bool overHTTP = carrier_->sendsHeaders();
    const std::chrono::milliseconds limit =
        options_.detectEra && !overHTTP ? std::chrono::milliseconds(probeLimit) : options_.limit;
    json::object params{{"_meta", json::writtenText{metaText_}}};
    sessionHeaders modern{"", std::string(options_.protocol.name()),
                          overHTTP ? requestHeaders(discoverMethod, std::nullopt, {}, nullptr)
                                   : std::vector<http::header>{}};
    unsigned status = 0;
    exchangeExtras probe{modern, streamRules::classic, &status};
    std::string method(discoverMethod);
    const std::int64_t probeID = takeID();
    auto answer = co_await requestOnce(probeID, method, params, answerNeed::required,
                                       messageKind::request, limit, std::move(probe));
    if (!answer) {
        const std::string raw(rawError(answer.error()));
        const std::optional<modernError> refused = raw.empty() ? std::nullopt : modernErrorOf(raw);
        if (!refused) {
            probeReading reading = readProbeFailure(answer.error(), status, overHTTP);
            if (!options_.detectEra || reading.found != era::legacy) {
                co_return std::unexpected(base::error(std::string(discoverMethod) +
                                                          ": not answered as a server of " +
                                                          std::string(modernRevision) + " answers",
                                                      std::move(answer.error())));
            }
            logEra("legacy", reading.reason);
            const revision legacy = *revision::named(newestLegacyRevision);
            co_return co_await openHandshake(legacy);
        }
        // The revision's own refusal: a server of this era, which a second
        // try meets only when it named the revision asked for after all.
        if (refused->code != unsupportedVersion || !speaks(refused->supported, modernRevision)) {
            co_return std::unexpected(
                base::error(std::string(discoverMethod), named(*refused, raw)));
        }
        exchangeExtras again{modern, streamRules::classic, nullptr};
        const std::int64_t againID = takeID();
        answer = co_await requestOnce(againID, method, params, answerNeed::required,
                                      messageKind::request, limit, std::move(again));
        if (!answer) {
            co_return std::unexpected(
                base::error(std::string(discoverMethod), std::move(answer.error())));
        }
    }
    auto found = readDiscovery(answer->Result);
    if (found && !speaks(found->supported, modernRevision)) {
        std::string listed;
        for (const std::string& each : found->supported)
            listed += (listed.empty() ? "" : ",") + each;
        found = std::unexpected(
            base::error(base::errorKind::protocol,
                        "the server speaks " + listed + ", not " + std::string(modernRevision)));
    }
    if (!found) {
        if (!options_.detectEra) {
            co_return std::unexpected(base::error(std::string(discoverMethod), found.error()));
        }
        logEra("legacy", std::string(discoverMethod) + ": " + found.error().message());
        const revision legacy = *revision::named(newestLegacyRevision);
        co_return co_await openHandshake(legacy);
    }
    {
        std::lock_guard lock(sessionMutex_);
        adopted_ = options_.protocol;
        sessionID_.clear();
        serverShown_ = found->serverName + "/" + found->serverVersion;
        // Its serverInfo, capabilities and instructions describe the server
        // as an initialize result does.
        handshakeResult_ = answer->Result;
    }
    if (options_.detectEra) logEra("modern", std::string(discoverMethod) + " answered");
    co_return std::string();
}

boost::asio::awaitable<base::result<mcpJSONRPCResponse>> mcpClient::modernRequest(
    std::int64_t id, std::string method, json::object params, answerNeed need,
    std::chrono::milliseconds limit, const callContext* call) {
    const bool overHTTP = carrier_->sendsHeaders();
    std::shared_ptr<const factsByTool> known = facts();
    const toolFacts* tool = method == callMethod ? factsOf(known.get(), params) : nullptr;
    if (tool != nullptr && !tool->refused.empty()) {
        co_return std::unexpected(base::error(base::errorKind::protocol,
                                              "tool " + params.find("name")->asString() +
                                                  " left out of the listing: " + tool->refused));
    }
    // A first page a shared intermediary may keep answers within its time.
    const bool firstPage = method == listMethod && params.find("cursor") == nullptr;
    if (firstPage) {
        if (std::shared_ptr<const std::string> kept = keptListing()) {
            mcpJSONRPCResponse answer;
            answer.Result = *kept;
            co_return answer;
        }
    }
    // Each round is a request of its own; what it asks for is answered only
    // in this request's next round, never in another's.
    // Each attempt writes first, or the round after it, with its _meta.
    const json::object first = std::move(params);
    std::optional<json::object> round;
    int rounds = 0;
    bool reissued = false;
    bool versionRetried = false;
    bool relisted = false;
    bool redetected = false;
    for (;;) {
        // Made for each attempt (most requests make one), held by it, with
        // the call's own among them; a pipe has no headers.
        static const std::vector<paramHeader> unmarked;
        std::optional<heldRequestHeaders> held;
        sessionHeaders modern;
        if (overHTTP) {
            const namedInParams named = namedIn(method, first);
            held.emplace(options_.protocol.name(), method, named.name,
                         tool != nullptr ? tool->marked : unmarked, named.arguments,
                         call != nullptr ? call->headers() : std::span<const http::heldHeader>{});
            modern.held = held->headers();
        }
        unsigned status = 0;
        exchangeExtras extras{std::move(modern), streamRules::classic, &status, call};
        std::string message = modernMessage(id, method, round ? *round : first, metaText_, call);
        auto answer = co_await requestFramed(id, method, std::move(message), need,
                                             messageKind::request, limit, std::move(extras));
        if (answer && resultKindOf(answer->Result) == resultKind::inputRequired) {
            const inputRequired asked = readInputRequired(answer->Result);
            if (rounds == maxInputRounds) co_return std::unexpected(stillAsking(asked));
            ++rounds;
            round = nextRound(first, asked, options_.answers);
            id = takeID();
            continue;
        }
        if (answer) {
            if (method == listMethod) answer->Result = takeListing(answer->Result);
            if (firstPage) keepListing(answer->Result);
            co_return answer;
        }
        const base::error& failure = answer.error();
        // A stream broken before its answer lost the request; only what can
        // do no harm twice is sent again, once, as a new request.
        if (answerLost(failure) && !reissued && repeatable(method, tool)) {
            reissued = true;
            id = takeID();
            continue;
        }
        const std::string raw(rawError(failure));
        const std::optional<modernError> refused = raw.empty() ? std::nullopt : modernErrorOf(raw);
        // A server found modern that now refuses the revision with a 4xx of
        // another kind may have changed: with auto, and re-opening on, its
        // era is detected once more (one detection at a time for the
        // process), and the request sent as that era asks.
        if (!refused && options_.detectEra && options_.reopen == reopenPolicy::onLostSession &&
            !redetected && status >= 400 && status <= 499) {
            redetected = true;
            std::string lost = sessionID();
            reopenOutcome again = co_await reopener_.reopen(opener_, std::move(lost));
            if (again.what != reopenOutcome::kind::reopened) co_return answer;
            if (!adopted().stateless()) {
                std::string asked = method;
                json::object plain = withoutMeta(first);
                co_return co_await doRequest(std::move(asked), std::move(plain), need,
                                             messageKind::request, limit, call);
            }
            round.reset();
            id = takeID();
            continue;
        }
        if (!refused) co_return answer;
        if (refused->code == unsupportedVersion && !versionRetried &&
            speaks(refused->supported, modernRevision)) {
            versionRetried = true;
            id = takeID();
            continue;
        }
        // The call's headers no longer match the tool: its listing is taken
        // again and the call sent once more with the headers it now asks for.
        if (refused->code == headerMismatch && method == callMethod && !relisted && overHTTP) {
            relisted = true;
            forgetListing();
            co_await learnTools();
            known = facts();
            tool = factsOf(known.get(), first);
            if (tool != nullptr && !tool->refused.empty())
                co_return std::unexpected(named(*refused, raw));
            round.reset();
            id = takeID();
            continue;
        }
        co_return std::unexpected(named(*refused, raw));
    }
}

}  // namespace tavrin::mcp
