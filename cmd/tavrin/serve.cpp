#include "cmd/tavrin/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <future>
#include <memory>

#include "cmd/tavrin/config.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "logging/log.hpp"
#include "mcp/client.hpp"
#include "query/endpoint.hpp"

namespace tavrin::cmd {

namespace asio = boost::asio;

namespace {

using connectResult = logging::result<std::unique_ptr<mcp::mcpClient>>;

asio::awaitable<void> connect(std::string url, std::promise<connectResult>* done) {
    done->set_value(co_await mcp::newMCPClient(std::move(url)));
}

// Any method: 200 "ok"; the server labels the body as plain text.
void health(const http::request&, http::response& res) {
    res.status = 200;
    res.body = "ok";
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

    const config cfg = readConfig();

    http::eventLoops loops;
    loops.start();

    std::promise<connectResult> connected;
    auto future = connected.get_future();
    asio::co_spawn(loops.at(0), connect(cfg.mcpURL, &connected), asio::detached);
    connectResult client = future.get();
    if (!client) {
        logging::logError("tavrin: mcp connect",
                          {{"url", cfg.mcpURL}, {"error", client.error().message()}});
        return 1;
    }

    const query::queryBinding binding{client->get(), cfg.agentSlug, cfg.mcpURL};
    http::routeTable routes;
    routes.handleImmediate("/healthz", &health);
    routes.handle("/query", [&binding](const http::request& req, http::response& res) {
        return query::handleQuery(req, res, binding);
    });

    http::server server(loops, std::move(routes));
    logging::logInfo("tavrin: gateway listening", {{"addr", cfg.listen}, {"mcp", cfg.mcpURL}});
    if (auto listening = server.listen(cfg.listen); !listening) {
        // A gateway that cannot listen serves nothing: exit so that the
        // supervisor sees the failure.
        logging::logError("tavrin: serve", {{"error", listening.error().message()}});
        return 1;
    }

    signals.async_wait([](const boost::system::error_code&, int) {});
    signalContext.run_one();

    logging::logInfo("tavrin: shutting down");
    server.shutdown();
    loops.stop();
    loops.join();
    return 0;
}

}  // namespace tavrin::cmd
