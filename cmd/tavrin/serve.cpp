#include "cmd/tavrin/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <string_view>

#include "admin/exposition.hpp"
#include "admin/routes.hpp"
#include "cmd/tavrin/config.hpp"
#include "cmd/tavrin/reload.hpp"
#include "cmd/tavrin/settings.hpp"
#include "cmd/tavrin/shown_command.hpp"
#include "face/endpoint.hpp"
#include "face/session_table.hpp"
#include "http/client/client.hpp"
#include "http/client/url_redaction.hpp"
#include "http/server/server.hpp"
#include "logging/deferred.hpp"
#include "logging/log.hpp"
#include "loops/event_loops.hpp"
#include "loops/loop_count.hpp"
#include "mcp/client.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/stdio/stdio_transport.hpp"
#include "metrics/counters.hpp"
#include "oauth/bearer_credential.hpp"
#include "oauth/well_known.hpp"
#include "query/access_line.hpp"
#include "query/endpoint.hpp"
#include "query/route_start.hpp"
#include "query/tool_listing.hpp"
#include "rest/routes.hpp"

namespace tavrin::cmd {

namespace asio = boost::asio;

namespace {

using connectResult = base::result<std::unique_ptr<mcp::mcpClient>>;

asio::awaitable<void> connect(mcp::clientOptions options, mcp::httpTransportOptions http,
                              std::promise<connectResult>* done) {
    done->set_value(co_await mcp::newMCPClient(options, std::move(http)));
}

asio::awaitable<void> startServer(mcp::clientOptions options, mcp::stdioOptions stdio,
                                  std::promise<connectResult>* done) {
    done->set_value(co_await mcp::newStdioMCPClient(options, std::move(stdio)));
}

asio::awaitable<void> readyRoutes(mcp::mcpClient* client, query::routeTable* routes,
                                  std::string file, std::promise<base::result<void>>* done) {
    done->set_value(co_await query::prepareRoutes(*client, routes, std::move(file)));
}

asio::awaitable<void> nameTools(mcp::mcpClient* client, std::promise<void>* done) {
    co_await query::nameCountedTools(*client);
    done->set_value();
}

asio::awaitable<void> closeClient(mcp::mcpClient* client, std::promise<bool>* done) {
    done->set_value(co_await client->close());
}

// A stdio server is stopped on the loop it was started on; false when it
// could not be made to exit (the client logs it).
bool closeOnHome(loops::eventLoops& loops, mcp::mcpClient& client) {
    std::promise<bool> closed;
    auto future = closed.get_future();
    asio::co_spawn(loops.at(0), closeClient(&client, &closed), asio::detached);
    return future.get();
}

// What the MCP server is sent as its bearer credential, if anything.
// The sign-in of the credentials file for the MCP URL: the entry of
// TAVRIN_MCP_ISSUER when set, else the first whose resource covers the URL.
base::result<oauth::signInFile> signInFor(const config& cfg) {
    auto file = oauth::readCredentialsFile(cfg.mcpCredentialsFile, false);
    if (!file) return std::unexpected(std::move(file.error()));
    const auto canonical = oauth::canonicalResource(cfg.mcpURL);
    for (auto& [issuer, entry] : *file) {
        const bool chosen = !cfg.mcpIssuer.empty()
                                ? oauth::sameIssuer(issuer, cfg.mcpIssuer)
                                : canonical && oauth::resourceCovers(entry.resource, *canonical);
        if (chosen)
            return oauth::signInFile{cfg.mcpCredentialsFile, issuer, std::move(entry),
                                     cfg.mcpClientKey};
    }
    return std::unexpected(base::error(base::errorKind::config,
                                       cfg.mcpCredentialsFile + ": no sign-in for " +
                                           http::redactedURL(cfg.mcpURL) + ": run tavrin login"));
}

base::result<std::unique_ptr<oauth::bearerCredential>> mcpCredential(const config& cfg) {
    if (!cfg.mcpCredentialsFile.empty()) {
        auto signIn = signInFor(cfg);
        if (!signIn) return std::unexpected(std::move(signIn.error()));
        return std::make_unique<oauth::bearerCredential>(cfg.mcpURL, std::move(*signIn),
                                                         http::exchangeLimit,
                                                         oauth::renewalRules{cfg.mcpTokenInterval});
    }
    if (!cfg.mcpToken.empty()) return std::make_unique<oauth::bearerCredential>(cfg.mcpToken);
    if (cfg.mcpClientID.empty()) return nullptr;
    return std::make_unique<oauth::bearerCredential>(
        cfg.mcpURL,
        oauth::clientCredentials{cfg.mcpClientID, cfg.mcpClientSecret, cfg.mcpIssuer,
                                 cfg.mcpClientKey},
        http::exchangeLimit, oauth::renewalRules{cfg.mcpTokenInterval});
}

// Any method: 200 "ok"; the server labels the body as plain text. Flattened
// so the string's assignment is two stores into the kept body, whatever the
// inliner makes of the rest of this file.
[[gnu::flatten]] void health(const http::request&, http::response& res) {
    res.status = 200;
    res.body = "ok";
}

// Gives every loop its own counters before anything is served on it.
void countOnEveryLoop(loops::eventLoops& loops) {
    metrics::enable(loops.size());
    std::latch attached(static_cast<std::ptrdiff_t>(loops.size()));
    for (std::size_t i = 0; i < loops.size(); ++i) {
        asio::post(loops.at(i), [i, &attached] {
            metrics::attachThisThread(i);
            attached.count_down();
        });
    }
    attached.wait();
}

// What decided the loop count, as the start-up line names it.
std::string_view sourceName(loops::loopSource from) {
    switch (from) {
        case loops::loopSource::setting:
            return "TAVRIN_LOOPS";
        case loops::loopSource::cgroup:
            return "cgroup";
        case loops::loopSource::affinity:
            break;
    }
    return "affinity";
}

}  // namespace

int serve() {
    if (auto ready = http::initClient(); !ready) {
        logging::logError("tavrin: curl init", {{"error", ready.error().message()}});
        return 1;
    }
    // Caught from here on: a signal during the handshake waits in the set
    // and stops the gateway (or reloads it, SIGHUP) once it is up.
    asio::io_context signalContext(1);
    asio::signal_set signals(signalContext, SIGINT, SIGTERM, SIGHUP);

    const auto configured = readConfig();
    if (!configured) {
        logging::logError("tavrin: config", {{"error", configured.error().message()}});
        return 1;
    }
    config held = *configured;  // the secrets as a reload leaves them
    const config& cfg = *configured;
    logging::setFormat(cfg.logFormat);
    // Logs and answers show the URL and the command with their secrets masked;
    // exchanges use them whole.
    const std::string shownURL = cfg.mcpCommand.empty()
                                     ? http::redactedURL(cfg.mcpURL)
                                     : mcp::stdioURL(shownCommand(cfg.mcpCommand));
    const bool withAdmin = !cfg.adminListen.empty();
    const double startTime = withAdmin ? admin::processStartTime() : 0;

    const loops::loopCount loopPlan = loops::processLoopCount(cfg.loops);
    loops::eventLoops loops(loopPlan.count);
    loops.start();
    if (withAdmin) countOnEveryLoop(loops);

    std::promise<connectResult> connected;
    auto future = connected.get_future();
    mcp::clientOptions options;
    options.reopen =
        cfg.reopenSession ? mcp::reopenPolicy::onLostSession : mcp::reopenPolicy::never;
    // The configuration has refused any revision the client does not speak.
    options.protocol = mcp::revision::named(cfg.mcpProtocol).value_or(mcp::revision());
    if (cfg.mcpProtocol == mcp::eraDetection) {
        options.protocol = *mcp::revision::named(mcp::modernRevision);
        options.detectEra = true;
    }
    options.names = mcpSettingNames();
    options.limit = cfg.callTimeout;
    options.answers = mcp::inputPolicy(cfg.mcpRoots);
    // The server's notifications of changed lists, for /mcp's streams.
    const std::shared_ptr<mcp::notificationHook> notifications = options.answers.notifications();
    // The client owns the credential; a reload reaches it through this.
    secretHolders secrets;
    if (cfg.mcpCommand.empty()) {
        auto credential = mcpCredential(cfg);
        if (!credential) {
            logging::logError("tavrin: config", {{"error", credential.error().message()}});
            return 1;
        }
        mcp::httpTransportOptions http{cfg.mcpURL, cfg.maxMessageBytes, std::move(*credential)};
        secrets.mcpCredential = http.credential.get();
        if (!http.credential) options.names.signIn = signInAdvice;
        asio::co_spawn(loops.at(0), connect(options, std::move(http), &connected), asio::detached);
    } else {
        // On loop 0, whose thread lives until the server has been stopped.
        mcp::stdioOptions stdio{shownCommand(cfg.mcpCommand), cfg.mcpCommandWords,
                                cfg.reopenSession, cfg.maxMessageBytes};
        asio::co_spawn(loops.at(0), startServer(options, std::move(stdio), &connected),
                       asio::detached);
    }
    connectResult client = future.get();
    if (!client) {
        logging::logError("tavrin: mcp connect",
                          {{"url", shownURL}, {"error", client.error().message()}});
        return 1;
    }

    // An operator's table: its tools checked and its entities taken, on the
    // client's loop, before anything is served.
    query::routeTable questionRoutes = cfg.routes;
    if (!cfg.routesFile.empty()) {
        std::promise<base::result<void>> readied;
        auto ready = readied.get_future();
        asio::co_spawn(loops.at(0),
                       readyRoutes(client->get(), &questionRoutes, cfg.routesFile, &readied),
                       asio::detached);
        if (auto prepared = ready.get(); !prepared) {
            logging::logError("tavrin: routes",
                              {{"file", cfg.routesFile}, {"error", prepared.error().message()}});
            closeOnHome(loops, **client);
            return 1;
        }
    }
    if (!cfg.apiToken.empty())
        secrets.apiToken = std::make_shared<query::tokenHolder>(cfg.apiToken);
    if (withAdmin) {
        std::promise<void> named;
        auto listed = named.get_future();
        asio::co_spawn(loops.at(0), nameTools(client->get(), &named), asio::detached);
        listed.wait();
    }
    const query::queryBinding binding{
        client->get(),
        cfg.agentSlug,
        (*client)->shownURL(),
        secrets.apiToken,
        cfg.corsOrigins,
        &questionRoutes,
        cfg.failureHTTPStatus ? query::failureStatuses::http : query::failureStatuses::ok200,
        cfg.accessLog};
    http::routeTable routes;
    routes.handleImmediate("/healthz", &health, {}, http::requestBody::refused);
    routes.handle(
        "/query",
        [&binding](const http::request& req, http::response& res) {
            return query::handleQuery(req, res, binding);
        },
        [&binding](const http::request& req, http::response& res) {
            return query::admitQuery(req, res, binding);
        });
    if (cfg.restTools) rest::addRoutes(routes, binding);
    // MCP clients' sessions, on every loop; they outlive the server.
    std::shared_ptr<face::sessionTable> faceSessions;
    face::faceBinding faceBound;
    if (cfg.mcpFace) {
        faceSessions = std::make_shared<face::sessionTable>(
            loops, face::sessionLimits{cfg.mcpFaceIdle, cfg.mcpFaceSessions});
        faceBound = {client->get(),
                     faceSessions.get(),
                     secrets.apiToken,
                     cfg.corsOrigins,
                     face::loopbackListener(cfg.listen),
                     cfg.maxMessageBytes};
        if (withAdmin) metrics::showFace();
        notifications->attach(faceSessions.get());
        routes.handle(
            "/mcp",
            [&faceBound](const http::request& req, http::response& res) {
                return face::handleFace(req, res, faceBound);
            },
            [&faceBound](const http::request& req, http::response& res) {
                return face::admitFace(req, res, faceBound);
            });
    }
    // /query writes its own lines, with the request's id, tool and outcome.
    if (cfg.accessLog) routes.logAnswers(&query::logAnswered, {"/query"});

    // One budget for the requests still arriving on either listener.
    const http::serverLimits limits{cfg.requestTimeout, cfg.idleTimeout,
                                    std::make_shared<http::pendingBudget>(cfg.requestMemory)};
    http::server server(loops, std::move(routes), limits);
    logging::logInfo("tavrin: gateway listening", {{"addr", cfg.listen},
                                                   {"mcp", shownURL},
                                                   {"loops", std::to_string(loopPlan.count)},
                                                   {"from", sourceName(loopPlan.from)}});
    if (auto listening = server.listen(cfg.listen); !listening) {
        // A gateway that cannot listen serves nothing: exit so that the
        // supervisor sees the failure.
        logging::logError("tavrin: serve", {{"error", listening.error().message()}});
        closeOnHome(loops, **client);
        return 1;
    }

    // Metrics and readiness, on a port of their own; the probe outlives the
    // server whose requests wait on it.
    std::unique_ptr<admin::readinessProbe> probe;
    std::unique_ptr<http::server> adminServer;
    if (withAdmin) {
        probe = std::make_unique<admin::readinessProbe>(*client->get(), cfg.readyCache);
        http::routeTable adminTable = admin::adminRoutes(*probe, startTime);
        if (cfg.accessLog) adminTable.logAnswers(&query::logAnswered);
        adminServer = std::make_unique<http::server>(loops, std::move(adminTable), limits);
        logging::logInfo("tavrin: admin listening", {{"addr", cfg.adminListen}});
        if (auto listening = adminServer->listen(cfg.adminListen); !listening) {
            logging::logError("tavrin: admin serve", {{"error", listening.error().message()}});
            closeOnHome(loops, **client);
            return 1;
        }
    }

    // Access lines of requests answered before it starts are written at once.
    if (cfg.accessLog) logging::startDeferredWriter();
    // SIGHUP re-reads the secrets and serving goes on; the others stop it.
    // A run may end having only taken the signal in, before the handler.
    for (;;) {
        int caught = 0;
        signals.async_wait(
            [&caught](const boost::system::error_code& ec, int n) { caught = ec ? -1 : n; });
        while (caught == 0)
            if (signalContext.run_one() == 0) signalContext.restart();
        if (caught != SIGHUP) break;
        reloadSecrets(held, secrets, &processVariable);
    }

    logging::logInfo("tavrin: shutting down");
    server.shutdown();
    if (adminServer) adminServer->shutdown();
    logging::stopDeferredWriter();
    // After the last handler answered: the stdio server goes last.
    const bool serverGone = closeOnHome(loops, **client);
    loops.stop();
    loops.join();
    return serverGone ? 0 : 1;
}

}  // namespace tavrin::cmd
