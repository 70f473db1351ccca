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
        if (body.size() + bytes.size() > maxAnswerBytes) {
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
    if (keeper.overlong) {
        return std::unexpected(
            base::error(base::errorKind::protocol,
                        "answer longer than " + std::to_string(maxAnswerBytes) + " bytes"));
    }
    if (sent->bodyError) return std::unexpected(std::move(*sent->bodyError));
    return keptAnswer{keeper.status, std::move(keeper.body)};
}

// A URL that may not be asked: plain http to a host that is not loopback.
std::optional<base::error> insecure(const std::string& url) {
    if (isSecureEndpoint(url)) return std::nullopt;
    return base::error(base::errorKind::protocol, "refusing \"" + http::redactedURL(url) +
                                                      "\": neither https nor a loopback host");
}

asio::awaitable<base::result<keptAnswer>> fetch(std::string url, std::chrono::milliseconds limit) {
    if (auto refused = insecure(url)) co_return std::unexpected(std::move(*refused));
    http::clientRequest req;
    req.method = "GET";
    req.url = std::move(url);
    req.limit = limit;
    req.sharedHeaders = acceptJSON;
    answerKeeper keeper;
    co_return kept(co_await http::send(std::move(req), keeper), keeper);
}

// The first of urls that answers 200, parsed as a JSON object. Any other
// status moves on to the next; a transport failure ends the search.
asio::awaitable<base::result<json::object>> firstDocument(std::vector<std::string> urls,
                                                          std::chrono::milliseconds limit) {
    std::optional<base::error> last;
    for (std::string& url : urls) {
        auto answer = co_await fetch(url, limit);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        if (answer->status != 200) {
            last = base::error(base::errorKind::protocol,
                               "unexpected HTTP status " + std::to_string(answer->status) +
                                   " from \"" + http::redactedURL(url) + "\"");
            continue;
        }
        auto doc = json::parse(answer->body);
        // The metadata's fault, not that of an MCP answer: the same words, another kind.
        if (!doc) {
            co_return std::unexpected(
                base::error(base::errorKind::protocol, doc.error().message()));
        }
        if (!doc->isObject())
            co_return std::unexpected(base::error(base::errorKind::protocol, "not a JSON object"));
        co_return std::move(doc->asObject());
    }
    if (!last) last = base::error(base::errorKind::protocol, "no URL to ask");
    co_return std::unexpected(std::move(*last));
}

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

base::result<protectedResource> readProtectedResource(base::result<json::object> fetched,
                                                      const std::string& canonical) {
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
    return protectedResource{*resource, servers->asArray().front().asString(),
                             supportedScopes(doc)};
}

std::string_view withoutTrailingSlash(std::string_view s) {
    return s.ends_with('/') ? s.substr(0, s.size() - 1) : s;
}

base::result<tokenPlan> readAuthorizationServer(base::result<json::object> fetched,
                                                const std::string& issuer,
                                                protectedResource resource) {
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    const json::object& doc = *fetched;
    const std::string* named = stringMember(doc, "issuer");
    if (named == nullptr || withoutTrailingSlash(*named) != withoutTrailingSlash(issuer)) {
        return std::unexpected(
            base::error(base::errorKind::protocol, "issuer is not \"" + issuer + "\""));
    }
    const std::string* endpoint = stringMember(doc, "token_endpoint");
    if (endpoint == nullptr)
        return std::unexpected(base::error(base::errorKind::protocol, "no token_endpoint"));
    auto auth = chooseClientAuth(doc.find("token_endpoint_auth_methods_supported"));
    if (!auth) return std::unexpected(std::move(auth.error()));
    return tokenPlan{*endpoint, *auth, std::move(resource.resource), std::move(resource.scopes)};
}

base::result<issuedToken> tokenFrom(base::result<keptAnswer> answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    return readTokenAnswer(answer->status, answer->body);
}

}  // namespace

asio::awaitable<base::result<tokenPlan>> discover(std::string mcpURL, bearerChallenge challenge,
                                                  std::chrono::milliseconds limit) {
    const auto canonical = canonicalResource(mcpURL);
    if (!canonical) {
        co_return std::unexpected(base::error("protected resource metadata", canonical.error()));
    }
    std::vector<std::string> where{challenge.resourceMetadata};
    if (challenge.resourceMetadata.empty()) where = protectedResourceMetadataURLs(*canonical);
    auto resourceDocument = co_await firstDocument(std::move(where), limit);
    auto resource = readProtectedResource(std::move(resourceDocument), *canonical);
    if (!resource) {
        co_return std::unexpected(
            base::error("protected resource metadata", std::move(resource.error())));
    }
    const std::string issuer = resource->issuer;
    std::vector<std::string> serverURLs = authorizationServerMetadataURLs(issuer);
    auto serverDocument = co_await firstDocument(std::move(serverURLs), limit);
    auto plan = readAuthorizationServer(std::move(serverDocument), issuer, std::move(*resource));
    if (!plan) {
        co_return std::unexpected(
            base::error("authorization server metadata", std::move(plan.error())));
    }
    if (!challenge.scope.empty()) plan->scope = std::move(challenge.scope);
    co_return std::move(*plan);
}

asio::awaitable<base::result<issuedToken>> requestToken(tokenPlan plan,
                                                        clientCredentials credentials,
                                                        std::chrono::milliseconds limit) {
    static const std::array<http::header, 2> formHeaders{{
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Accept", "application/json"},
    }};
    if (auto refused = insecure(plan.tokenEndpoint)) {
        co_return std::unexpected(base::error("token request", std::move(*refused)));
    }
    tokenRequest form = makeTokenRequest(plan.auth, credentials.clientID, credentials.secret,
                                         plan.resource, plan.scope);
    http::clientRequest req;
    req.url = std::move(plan.tokenEndpoint);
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

}  // namespace tavrin::oauth
