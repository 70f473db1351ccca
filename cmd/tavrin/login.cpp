#include "cmd/tavrin/login.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "cmd/tavrin/config.hpp"
#include "cmd/tavrin/loopback_redirect.hpp"
#include "http/client/client.hpp"
#include "http/client/url_redaction.hpp"
#include "json/write.hpp"
#include "oauth/authorization_code.hpp"
#include "oauth/challenge.hpp"
#include "oauth/credentials_file.hpp"
#include "oauth/discovery.hpp"
#include "oauth/pkce.hpp"
#include "oauth/registration.hpp"
#include "oauth/token_exchange.hpp"
#include "oauth/well_known.hpp"

namespace tavrin::cmd {

namespace {

namespace asio = boost::asio;

constexpr std::chrono::minutes signInWait{5};

base::error failure(std::string text) {
    return base::error(base::errorKind::protocol, std::move(text));
}

// Keeps a Bearer challenge from the answer's head; the body is not read.
class challengeKeeper final : public http::bodySink {
  public:
    void onHead(const http::responseHead& head) override {
        status = head.status;
        challenge = oauth::findBearerChallenge(head);
    }
    bool onBody(std::string_view) override { return false; }

    unsigned status = 0;
    std::optional<oauth::bearerChallenge> challenge;
};

// An initialize request without a token, for the server's challenge.
asio::awaitable<base::result<oauth::bearerChallenge>> askUnauthenticated(std::string url) {
    static const std::array<http::header, 2> headers{{
        {"Content-Type", "application/json"},
        {"Accept", "application/json, text/event-stream"},
    }};
    http::clientRequest req;
    req.url = std::move(url);
    req.sharedHeaders = headers;
    req.body =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
        R"("capabilities":{},"clientInfo":{"name":"tavrin","version":"login"}}})";
    challengeKeeper keeper;
    auto sent = co_await http::send(std::move(req), keeper);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return keeper.challenge.value_or(oauth::bearerChallenge{});
}

struct signInOutcome {
    std::string issuer;
    std::string scope;
};

// The client to sign in as: the operator's, the client metadata document's
// address where the authorization server takes those, the one registered
// before for this very redirect, or a new registration.
asio::awaitable<base::result<oauth::registration>> chooseClient(const config& cfg,
                                                                const oauth::discovered& found,
                                                                const oauth::signedIn* held,
                                                                std::string redirectURI) {
    if (!cfg.mcpClientID.empty()) {
        co_return oauth::registration{cfg.mcpClientID, cfg.mcpClientSecret, redirectURI};
    }
    const json::value* documents = found.server.find("client_id_metadata_document_supported");
    if (!cfg.mcpClientMetadataURL.empty() && documents != nullptr && documents->isBool() &&
        documents->asBool()) {
        co_return oauth::registration{cfg.mcpClientMetadataURL, "", redirectURI};
    }
    if (held != nullptr && held->client.redirectURI == redirectURI) co_return held->client;
    const std::string endpoint = oauth::serverText(found, "registration_endpoint");
    if (endpoint.empty()) {
        co_return std::unexpected(failure(found.issuer +
                                          " offers no client registration: set "
                                          "TAVRIN_MCP_CLIENT_ID to a client registered there"));
    }
    auto registered = co_await oauth::registerClient(endpoint, redirectURI, http::exchangeLimit);
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    co_return oauth::registration{std::move(registered->clientID),
                                  std::move(registered->clientSecret), std::move(redirectURI)};
}

base::result<oauth::clientAuth> tokenAuth(const config& cfg, const oauth::registration& client,
                                          const oauth::discovered& found) {
    if (cfg.mcpClientKey)
        return oauth::chooseKeyAuth(found.server.find("token_endpoint_auth_methods_supported"));
    if (client.clientSecret.empty()) return oauth::clientAuth::none;
    return oauth::chooseClientAuth(found.server.find("token_endpoint_auth_methods_supported"));
}

// Listening on any port, the port of the redirect registered before, so
// that the registration serves again; any port when that one is taken.
base::result<loopbackRedirect> listenForRedirect(const config& cfg, const oauth::signedIn* held) {
    const std::string_view anyPort = ":0";
    if (held != nullptr && cfg.mcpClientID.empty() && cfg.loginListen.ends_with(anyPort)) {
        if (std::optional<std::string> port = loopbackRedirect::portOf(held->client.redirectURI)) {
            const std::string again =
                cfg.loginListen.substr(0, cfg.loginListen.size() - anyPort.size()) + ":" + *port;
            if (auto there = loopbackRedirect::listen(again)) return there;
        }
    }
    return loopbackRedirect::listen(cfg.loginListen);
}

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Named steps, no temporaries inside a co_await's expression: g++ 12
// mishandles those.
asio::awaitable<void> signIn(config cfg, std::optional<base::result<signInOutcome>>* out) {
    auto challenge = co_await askUnauthenticated(cfg.mcpURL);
    if (!challenge) {
        *out = std::unexpected(std::move(challenge.error()));
        co_return;
    }
    const std::string asked = challenge->scope;
    auto found =
        co_await oauth::discoverServer(cfg.mcpURL, *challenge, cfg.mcpIssuer, http::exchangeLimit,
                                       oauth::withoutMetadata::useDefaults);
    if (!found) {
        *out = std::unexpected(std::move(found.error()));
        co_return;
    }
    const std::string issuer = oauth::serverText(*found, "issuer");
    if (!oauth::serverLists(*found, "code_challenge_methods_supported", "S256")) {
        *out = std::unexpected(failure(issuer +
                                       " does not offer PKCE with S256 "
                                       "(code_challenge_methods_supported): tavrin cannot sign in "
                                       "there"));
        co_return;
    }
    const std::string authorizationEndpoint = oauth::serverText(*found, "authorization_endpoint");
    const std::string tokenEndpoint = oauth::serverText(*found, "token_endpoint");
    if (authorizationEndpoint.empty() || tokenEndpoint.empty()) {
        *out =
            std::unexpected(failure(issuer + " names no authorization_endpoint or token_endpoint"));
        co_return;
    }
    if (auto secure = oauth::checkSecureEndpoint(authorizationEndpoint); !secure) {
        *out = std::unexpected(std::move(secure.error()));
        co_return;
    }

    auto file = oauth::readCredentialsFile(cfg.mcpCredentialsFile, true);
    if (!file) {
        *out = std::unexpected(std::move(file.error()));
        co_return;
    }
    const auto heldAt = file->find(issuer);
    const oauth::signedIn* held = heldAt == file->end() ? nullptr : &heldAt->second;

    auto redirect = listenForRedirect(cfg, held);
    if (!redirect) {
        *out = std::unexpected(std::move(redirect.error()));
        co_return;
    }
    std::string redirectURI = redirect->redirectURI();
    auto client = co_await chooseClient(cfg, *found, held, std::move(redirectURI));
    if (!client) {
        *out = std::unexpected(std::move(client.error()));
        co_return;
    }
    auto auth = tokenAuth(cfg, *client, *found);
    if (!auth) {
        *out = std::unexpected(std::move(auth.error()));
        co_return;
    }
    const std::string scope =
        oauth::chosenScope(cfg.mcpScope, asked, found->resourceScopes,
                           oauth::serverLists(*found, "scopes_supported", "offline_access"),
                           held != nullptr ? std::string_view(held->scope) : std::string_view());

    auto verifier = oauth::randomText();
    auto state = oauth::randomText();
    if (!verifier || !state) {
        *out = std::unexpected(!verifier ? verifier.error() : state.error());
        co_return;
    }
    const std::string address =
        oauth::authorizationURL({authorizationEndpoint, client->clientID, client->redirectURI,
                                 *state, oauth::s256Challenge(*verifier), found->resource, scope});
    std::printf("Open this address in a browser to sign in to %s:\n%s\n", issuer.c_str(),
                address.c_str());
    std::fflush(stdout);

    auto query = redirect->awaitCallback(std::chrono::steady_clock::now() + signInWait);
    if (!query) {
        *out = std::unexpected(std::move(query.error()));
        co_return;
    }
    const json::value* issSent =
        found->server.find("authorization_response_iss_parameter_supported");
    const oauth::callbackRules rules{*state, issuer,
                                     issSent != nullptr && issSent->isBool() && issSent->asBool()};
    auto code = oauth::readCallback(*query, rules);
    if (!code) {
        redirect->reply(400, "Sign-in failed: " + code.error().message() + "\n");
        *out = std::unexpected(std::move(code.error()));
        co_return;
    }
    redirect->reply(200, "Signed in to " + issuer + ". You may close this page.\n");

    std::string secret = client->clientSecret;
    if (cfg.mcpClientKey) {
        auto signed_ = cfg.mcpClientKey->assertion(client->clientID, issuer);
        if (!signed_) {
            *out = std::unexpected(std::move(signed_.error()));
            co_return;
        }
        secret = std::move(*signed_);
    }
    oauth::tokenRequest form = oauth::makeGrantRequest(
        oauth::authorizationCodeGrant(*code, client->redirectURI, *verifier), *auth,
        client->clientID, secret, found->resource, "");
    auto issued =
        co_await oauth::postTokenRequest(tokenEndpoint, std::move(form), http::exchangeLimit);
    if (!issued) {
        *out = std::unexpected(std::move(issued.error()));
        co_return;
    }
    oauth::signedIn entry;
    entry.client = std::move(*client);
    entry.accessToken = std::move(issued->accessToken);
    entry.refreshToken = std::move(issued->refreshToken);
    if (issued->expiresIn) entry.expiresAt = unixNow() + issued->expiresIn->count();
    entry.scope = issued->scope.empty() ? scope : std::move(issued->scope);
    entry.resource = found->resource;
    const std::string granted = entry.scope;
    (*file)[issuer] = std::move(entry);
    if (auto written = oauth::writeCredentialsFile(cfg.mcpCredentialsFile, *file); !written) {
        *out = std::unexpected(std::move(written.error()));
        co_return;
    }
    *out = signInOutcome{issuer, granted};
}

}  // namespace

int login(std::span<char* const> args) {
    auto fail = [](const base::error& e) {
        std::fprintf(stderr, "tavrin login: %s\n", e.message().c_str());
        return 1;
    };
    const bool document = !args.empty() && std::string_view(args.front()) == "--client-metadata";
    if (args.size() > (document ? 1U : 0U)) {
        return fail(base::error(base::errorKind::config,
                                std::string("unknown argument: ") + args[document ? 1 : 0] +
                                    " (tavrin login takes only --client-metadata)"));
    }
    auto cfg = readConfig(document ? command::clientMetadata : command::login);
    if (!cfg) return fail(cfg.error());
    if (document) {
        const std::string text =
            oauth::clientMetadataDocument(cfg->mcpClientMetadataURL,
                                          loopbackRedirect::uriFor(cfg->loginListen)) +
            "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (auto ready = http::initClient(); !ready) return fail(ready.error());
    asio::io_context loop(1);
    std::optional<base::result<signInOutcome>> outcome;
    asio::co_spawn(loop, signIn(*cfg, &outcome), asio::detached);
    loop.run();
    if (!outcome) return fail(failure("the sign-in did not finish"));
    if (!*outcome) return fail(outcome->error());
    std::string shown;
    json::writeString(shown, (*outcome)->scope);
    std::printf("signed in to %s scope=%s\n", (*outcome)->issuer.c_str(), shown.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace tavrin::cmd
