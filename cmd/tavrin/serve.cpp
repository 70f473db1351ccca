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
#include "cmd/tavrin/settings.hpp"
#include "http/client/client.hpp"
#include "http/client/url_redaction.hpp"
#include "http/server/server.hpp"
#include "logging/deferred.hpp"
#include "logging/log.hpp"
#include "loops/event_loops.hpp"
#include "loops/loop_count.hpp"
#include "mcp/client.hpp"
#include "metrics/counters.hpp"
#include "oauth/bearer_credential.hpp"
#include "query/endpoint.hpp"

namespace tavrin::cmd {

namespace asio = boost::asio;

namespace {

using connectResult = base::result<std::unique_ptr<mcp::mcpClient>>;

asio::awaitable<void> connect(std::string url, mcp::reopenPolicy reopen,
                              std::size_t maxMessageBytes,
                              std::unique_ptr<oauth::bearerCredential> credential,
                              std::string protocol, std::promise<connectResult>* done) {
    mcp::settingNames names = mcpSettingNames();
    done->set_value(co_await mcp::newMCPClient(std::move(url), reopen, maxMessageBytes,
                                               std::move(credential), std::move(protocol),
                                               std::move(names)));
}

asio::awaitable<void> startServer(mcp::stdioOptions options, std::string protocol,
                                  std::promise<connectResult>* done) {
    done->set_value(co_await mcp::newStdioMCPClient(std::move(options), std::move(protocol)));
}

asio::awaitable<void> closeClient(mcp::mcpClient* client, std::promise<bool>* done) {
    done->set_value(co_await client->close());
}

// A stdio server is stopped on the loop it was started on; false when it
// could not be made to exit.
bool closeOnHome(loops::eventLoops& loops, mcp::mcpClient& client) {
    std::promise<bool> closed;
    auto future = closed.get_future();
    asio::co_spawn(loops.at(0), closeClient(&client, &closed), asio::detached);
    if (future.get()) return true;
    logging::logError("tavrin: mcp server still running",
                      {{"pid", std::to_string(client.channel()->pid())}});
    return false;
}

// What the MCP server is sent as its bearer credential, if anything.
std::unique_ptr<oauth::bearerCredential> mcpCredential(const config& cfg) {
    if (!cfg.mcpToken.empty()) return std::make_unique<oauth::bearerCredential>(cfg.mcpToken);
    if (cfg.mcpClientID.empty()) return nullptr;
    return std::make_unique<oauth::bearerCredential>(
        cfg.mcpURL, oauth::clientCredentials{cfg.mcpClientID, cfg.mcpClientSecret, cfg.mcpIssuer},
        http::exchangeLimit, oauth::renewalRules{cfg.mcpTokenInterval});
}

// Any method: 200 "ok"; the server labels the body as plain text.
void health(const http::request&, http::response& res) {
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
    // and stops the gateway once it is up.
    asio::io_context signalContext(1);
    asio::signal_set signals(signalContext, SIGINT, SIGTERM);

    const auto configured = readConfig();
    if (!configured) {
        logging::logError("tavrin: config", {{"error", configured.error().message()}});
        return 1;
    }
    const config& cfg = *configured;
    logging::setFormat(cfg.logFormat);
    // Logs and answers show the URL with its password masked; exchanges use it whole.
    const std::string shownURL =
        cfg.mcpCommand.empty() ? http::redactedURL(cfg.mcpURL) : mcp::stdioURL(cfg.mcpCommand);
    const bool withAdmin = !cfg.adminListen.empty();
    const double startTime = withAdmin ? admin::processStartTime() : 0;

    const loops::loopCount loopPlan = loops::processLoopCount(cfg.loops);
    loops::eventLoops loops(loopPlan.count);
    loops.start();
    if (withAdmin) countOnEveryLoop(loops);

    std::promise<connectResult> connected;
    auto future = connected.get_future();
    const auto reopen =
        cfg.reopenSession ? mcp::reopenPolicy::onLostSession : mcp::reopenPolicy::never;
    if (cfg.mcpCommand.empty()) {
        asio::co_spawn(loops.at(0),
                       connect(cfg.mcpURL, reopen, cfg.maxMessageBytes, mcpCredential(cfg),
                               cfg.mcpProtocol, &connected),
                       asio::detached);
    } else {
        // On loop 0, whose thread lives until the server has been stopped.
        mcp::stdioOptions options{cfg.mcpCommand, cfg.mcpCommandWords, cfg.reopenSession,
                                  cfg.maxMessageBytes};
        asio::co_spawn(loops.at(0), startServer(std::move(options), cfg.mcpProtocol, &connected),
                       asio::detached);
    }
    connectResult client = future.get();
    if (!client) {
        logging::logError("tavrin: mcp connect",
                          {{"url", shownURL}, {"error", client.error().message()}});
        return 1;
    }

    const query::queryBinding binding{client->get(), cfg.agentSlug,   shownURL,
                                      cfg.apiToken,  cfg.corsOrigins, cfg.accessLog};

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

    // One budget for the requests still arriving on either listener.
    const http::serverLimits limits{cfg.requestTimeout,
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
        adminServer =
            std::make_unique<http::server>(loops, admin::adminRoutes(*probe, startTime), limits);
        logging::logInfo("tavrin: admin listening", {{"addr", cfg.adminListen}});
        if (auto listening = adminServer->listen(cfg.adminListen); !listening) {
            logging::logError("tavrin: admin serve", {{"error", listening.error().message()}});
            closeOnHome(loops, **client);
            return 1;
        }
    }

    // Access lines of requests answered before it starts are written at once.
    if (cfg.accessLog) logging::startDeferredWriter();
    signals.async_wait([](const boost::system::error_code&, int) {});
    signalContext.run_one();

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
