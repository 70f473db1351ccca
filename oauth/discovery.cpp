#include "oauth/discovery.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "http/client/client.hpp"
#include "http/client/url_redaction.hpp"
#include "json/read.hpp"
#include "oauth/well_known.hpp"

namespace tavrin::oauth {

namespace {

namespace asio = boost::asio;

// More than any metadata document or token answer.
constexpr std::size_t maxAnswerBytes = 64 * 1024;

// Keeps an answer's status and body, up to the bound.
class answerKeeper final : public http::bodySink {
  public:
    void onHead(const http::responseHead& head) override { status = head.status; }
    bool onBody(std::string_view bytes) override {
        // Tested before appending, so body never grows past the bound: with 65000 bytes held, a
        // piece of 536 still fits (65536 in all) and one of 537 is declined whole.
        if (body.size() + bytes.size() > maxAnswerBytes) {
            // Records why the body was declined, so that kept can name the size as the cause.
            overlong = true;
            return false;
        }
        body.append(bytes);
        return true;
    }

    unsigned status = 0;
    std::string body;
    bool overlong = false;
};

struct keptAnswer {
    unsigned status = 0;
    std::string body;
};

const std::array<http::header, 1> acceptJSON{{{"Accept", "application/json"}}};

base::result<keptAnswer> kept(base::result<http::clientResponse> sent, answerKeeper& keeper) {
    if (!sent) return std::unexpected(std::move(sent.error()));
    // Comes before bodyError, so if both are set the message gives the size limit and not the
    // broken-off body that followed from it.
    if (keeper.overlong) {
        return std::unexpected(
            base::error(base::errorKind::protocol,
                        "answer longer than " + std::to_string(maxAnswerBytes) + " bytes"));
    }
    if (sent->bodyError) return std::unexpected(std::move(*sent->bodyError));
    // Moves the body out, so a keeper serves one exchange only.
    return keptAnswer{keeper.status, std::move(keeper.body)};
}

asio::awaitable<base::result<keptAnswer>> fetch(std::string url, std::chrono::milliseconds limit) {
    if (auto secure = checkSecureEndpoint(url); !secure)
        co_return std::unexpected(std::move(secure.error()));
    http::clientRequest req;
    req.method = "GET";
    req.url = std::move(url);
    req.limit = limit;
    req.sharedHeaders = acceptJSON;
    req.redirectRule = checkSecureEndpoint;
    answerKeeper keeper;
    co_return kept(co_await http::send(std::move(req), keeper), keeper);
}

// What a search of the well-known paths found.
struct searched {
    base::result<json::object> doc;
    bool noneAnswered = false;  // every URL answered, none of them 200
};

// The first of urls that answers 200, parsed as a JSON object. Any other
// status moves on to the next; a transport failure ends the search.
asio::awaitable<searched> firstDocument(std::vector<std::string> urls,
                                        std::chrono::milliseconds limit) {
    std::optional<base::error> last;
    for (std::string& url : urls) {
        auto answer = co_await fetch(url, limit);
        if (!answer) co_return searched{std::unexpected(std::move(answer.error()))};
        if (answer->status != 200) {
            last = base::error(base::errorKind::protocol,
                               "unexpected HTTP status " + std::to_string(answer->status) +
                                   " from \"" + http::redactedURL(url) + "\"");
            continue;
        }
        auto doc = json::parse(answer->body);
        // The metadata's fault, not that of an MCP answer: the same words, another kind.
        if (!doc) {
            co_return searched{
                std::unexpected(base::error(base::errorKind::protocol, doc.error().message()))};
        }
        if (!doc->isObject()) {
            co_return searched{
                std::unexpected(base::error(base::errorKind::protocol, "not a JSON object"))};
        }
        co_return searched{std::move(doc->asObject())};
    }
    if (!last)
        co_return searched{
            std::unexpected(base::error(base::errorKind::protocol, "no URL to ask"))};
    co_return searched{std::unexpected(std::move(*last)), true};
}

// The authorization base of a server that publishes no metadata, as the
// 2025-03-26 revision has it: the MCP URL's scheme, host and port.
std::string authorizationBase(std::string_view canonical) {
    const std::size_t hostAt = canonical.find("://") + 3;
    return std::string(canonical.substr(0, canonical.find('/', hostAt)));
}

// That revision's default endpoints under base. It asks PKCE of every
// client, and there is no metadata to list S256.
json::object defaultEndpoints(const std::string& base) {
    return json::object{
        {"issuer", base},
        {"authorization_endpoint", base + "/authorize"},
        {"token_endpoint", base + "/token"},
        {"registration_endpoint", base + "/register"},
        {"code_challenge_methods_supported", json::array{"S256"}},
    };
}

// Null both when the member is missing and when it is not a string. The pointer refers into doc
// and must not outlive it.
const std::string* stringMember(const json::object& doc, std::string_view name) {
    const json::value* v = doc.find(name);
    return v != nullptr && v->isString() ? &v->asString() : nullptr;
}

// scopes_supported's strings joined by spaces.
std::string supportedScopes(const json::object& doc) {
    std::string out;
    const json::value* scopes = doc.find("scopes_supported");
    if (scopes == nullptr || !scopes->isArray()) return out;
    for (const json::value& s : scopes->asArray()) {
        // Unusable entries are skipped without failing the document: ["read", "", 7, "write"]
        // gives "read write".
        if (!s.isString() || s.asString().empty()) continue;
        if (!out.empty()) out += ' ';
        out += s.asString();
    }
    return out;
}

struct protectedResource {
    std::string resource;
    std::string issuer;  // the first authorization server
    std::string scopes;
};

// The authorization server to ask: pinned when not empty, and then only
// when servers lists it; else the first listed.
base::result<std::string> chosenIssuer(const json::array& servers, const std::string& pinned) {
    if (pinned.empty()) return servers.front().asString();
    for (const json::value& s : servers) {
        if (s.isString() && sameIssuer(s.asString(), pinned)) return pinned;
    }
    return std::unexpected(base::error(base::errorKind::protocol,
                                       "authorization_servers does not list the pinned issuer \"" +
                                           http::redactedURL(pinned) + "\""));
}

base::result<protectedResource> readProtectedResource(base::result<json::object> fetched,
                                                      const std::string& canonical,
                                                      const std::string& pinned) {
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    const json::object& doc = *fetched;
    const std::string* resource = stringMember(doc, "resource");
    if (resource == nullptr)
        return std::unexpected(base::error(base::errorKind::protocol, "no resource"));
    if (!resourceCovers(*resource, canonical)) {
        return std::unexpected(base::error(
            base::errorKind::protocol,
            "resource \"" + http::redactedURL(*resource) + "\" is not \"" + canonical + "\""));
    }
    const json::value* servers = doc.find("authorization_servers");
    if (servers == nullptr || !servers->isArray() || servers->asArray().empty() ||
        !servers->asArray().front().isString()) {
        return std::unexpected(base::error(base::errorKind::protocol, "no authorization_servers"));
    }
    auto issuer = chosenIssuer(servers->asArray(), pinned);
    if (!issuer) return std::unexpected(std::move(issuer.error()));
    return protectedResource{*resource, std::move(*issuer), supportedScopes(doc)};
}

base::result<json::object> readAuthorizationServer(base::result<json::object> fetched,
                                                   const std::string& issuer) {
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    const std::string* named = stringMember(*fetched, "issuer");
    if (named == nullptr || !sameIssuer(*named, issuer)) {
        return std::unexpected(
            base::error(base::errorKind::protocol, "issuer is not \"" + issuer + "\""));
    }
    return std::move(*fetched);
}

// Unlike firstDocument, this does not turn away a status other than 200: readTokenAnswer gets the
// status with the body and judges both.
base::result<issuedToken> tokenFrom(base::result<keptAnswer> answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    return readTokenAnswer(answer->status, answer->body);
}

}  // namespace

std::string serverText(const discovered& found, std::string_view name) {
    const std::string* text = stringMember(found.server, name);
    return text != nullptr ? *text : std::string();
}

bool serverLists(const discovered& found, std::string_view name, std::string_view value) {
    const json::value* listed = found.server.find(name);
    if (listed == nullptr || !listed->isArray()) return false;
    for (const json::value& v : listed->asArray()) {
        if (v.isString() && v.asString() == value) return true;
    }
    return false;
}

asio::awaitable<base::result<discovered>> discoverServer(std::string mcpURL,
                                                         bearerChallenge challenge,
                                                         std::string issuer,
                                                         std::chrono::milliseconds limit,
                                                         withoutMetadata olderServers) {
    const auto canonical = canonicalResource(mcpURL);
    if (!canonical) {
        co_return std::unexpected(base::error("protected resource metadata", canonical.error()));
    }
    std::vector<std::string> where{challenge.resourceMetadata};
    if (challenge.resourceMetadata.empty()) where = protectedResourceMetadataURLs(*canonical);
    searched resourceDoc = co_await firstDocument(std::move(where), limit);
    // A server of the 2025-03-26 revision publishes no resource metadata:
    // its authorization server is at its own root.
    const std::string base = authorizationBase(*canonical);
    const bool older = olderServers == withoutMetadata::useDefaults && resourceDoc.noneAnswered &&
                       challenge.resourceMetadata.empty() &&
                       (issuer.empty() || sameIssuer(issuer, base));
    auto resource = older ? base::result<protectedResource>(protectedResource{*canonical, base, ""})
                          : readProtectedResource(std::move(resourceDoc.doc), *canonical, issuer);
    if (!resource) {
        co_return std::unexpected(
            base::error("protected resource metadata", std::move(resource.error())));
    }
    const std::string chosen = resource->issuer;
    if (auto secure = checkSecureEndpoint(chosen); !secure) {
        co_return std::unexpected(
            base::error("authorization server metadata", std::move(secure.error())));
    }
    std::vector<std::string> asked = authorizationServerMetadataURLs(chosen);
    searched serverDoc = co_await firstDocument(std::move(asked), limit);
    if (older && serverDoc.noneAnswered) serverDoc.doc = defaultEndpoints(base);
    auto server = readAuthorizationServer(std::move(serverDoc.doc), chosen);
    if (!server) {
        co_return std::unexpected(
            base::error("authorization server metadata", std::move(server.error())));
    }
    co_return discovered{std::move(resource->resource), std::move(resource->scopes), chosen,
                         std::move(*server)};
}

asio::awaitable<base::result<tokenPlan>> discover(std::string mcpURL, bearerChallenge challenge,
                                                  std::string issuer,
                                                  std::chrono::milliseconds limit, bool withKey) {
    std::string asked = std::move(challenge.scope);
    base::result<discovered> found =
        co_await discoverServer(std::move(mcpURL), std::move(challenge), std::move(issuer), limit);
    if (!found) co_return std::unexpected(std::move(found.error()));
    const std::string endpoint = serverText(*found, "token_endpoint");
    if (endpoint.empty()) {
        co_return std::unexpected(
            base::error("authorization server metadata",
                        base::error(base::errorKind::protocol, "no token_endpoint")));
    }
    const json::value* methods = found->server.find("token_endpoint_auth_methods_supported");
    auto auth = withKey ? chooseKeyAuth(methods) : chooseClientAuth(methods);
    if (!auth) {
        co_return std::unexpected(
            base::error("authorization server metadata", std::move(auth.error())));
    }
    co_return tokenPlan{endpoint, *auth, std::move(found->resource),
                        asked.empty() ? std::move(found->resourceScopes) : std::move(asked),
                        serverText(*found, "issuer")};
}

asio::awaitable<base::result<issuedToken>> postTokenRequest(std::string tokenEndpoint,
                                                            tokenRequest form,
                                                            std::chrono::milliseconds limit) {
    static const std::array<http::header, 2> formHeaders{{
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Accept", "application/json"},
    }};
    if (auto secure = checkSecureEndpoint(tokenEndpoint); !secure) {
        co_return std::unexpected(base::error("token request", std::move(secure.error())));
    }
    http::clientRequest req;
    req.url = std::move(tokenEndpoint);
    req.limit = limit;
    req.sharedHeaders = formHeaders;
    req.authorization = std::move(form.authorization);
    req.body = std::move(form.body);
    req.followRedirects = false;
    answerKeeper keeper;
    auto issued = tokenFrom(kept(co_await http::send(std::move(req), keeper), keeper));
    if (!issued) co_return std::unexpected(base::error("token request", std::move(issued.error())));
    co_return std::move(*issued);
}

asio::awaitable<base::result<std::pair<unsigned, std::string>>> postJSON(
    std::string endpoint, std::string document, std::chrono::milliseconds limit) {
    static const std::array<http::header, 2> jsonHeaders{{
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
    }};
    if (auto secure = checkSecureEndpoint(endpoint); !secure)
        co_return std::unexpected(std::move(secure.error()));
    http::clientRequest req;
    req.url = std::move(endpoint);
    req.limit = limit;
    req.sharedHeaders = jsonHeaders;
    req.body = std::move(document);
    req.followRedirects = false;
    answerKeeper keeper;
    auto answer = kept(co_await http::send(std::move(req), keeper), keeper);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::pair<unsigned, std::string>{answer->status, std::move(answer->body)};
}

asio::awaitable<base::result<issuedToken>> requestToken(tokenPlan plan,
                                                        clientCredentials credentials,
                                                        std::chrono::milliseconds limit) {
    std::string secret = credentials.secret;
    if (credentials.key) {
        auto signed_ = credentials.key->assertion(credentials.clientID, plan.issuer);
        if (!signed_) co_return std::unexpected(base::error("token request", signed_.error()));
        secret = std::move(*signed_);
    }
    tokenRequest form =
        makeTokenRequest(plan.auth, credentials.clientID, secret, plan.resource, plan.scope);
    std::string endpoint = std::move(plan.tokenEndpoint);
    co_return co_await postTokenRequest(std::move(endpoint), std::move(form), limit);
}

}  // namespace tavrin::oauth
