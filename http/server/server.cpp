// routeTable and server: listening on every loop and the graceful shutdown.
#include "http/server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <latch>

#include "http/server/listen.hpp"
#include "http/server/loop_state.hpp"
#include "metrics/counters.hpp"

namespace tavrin::http {

namespace asio = boost::asio;

void routeTable::handle(std::string path, handler h, headCheck onHead, requestBody body) {
    const std::uint8_t slot = metrics::routeSlot(path);
    routes_.push_back({std::move(path), std::move(h), {}, std::move(onHead), body, slot});
}

void routeTable::handleImmediate(std::string path, immediateHandler h, headCheck onHead,
                                 requestBody body) {
    const std::uint8_t slot = metrics::routeSlot(path);
    routes_.push_back({std::move(path), {}, std::move(h), std::move(onHead), body, slot});
}

void routeTable::handlePrefix(std::string prefix, handler h, headCheck onHead) {
    const std::uint8_t slot = metrics::routeSlot(prefix);
    routes_.push_back(
        {std::move(prefix), std::move(h), {}, std::move(onHead), requestBody::read, slot, true});
}

void routeTable::logAnswers(answerLog log, std::vector<std::string> ownLogs) {
    log_ = log;
    for (auto& r : routes_)
        r.logsOwnAnswers = std::find(ownLogs.begin(), ownLogs.end(), r.path) != ownLogs.end();
}

const routeTable::route* routeTable::find(std::string_view path) const noexcept {
    for (const auto& r : routes_)
        if (!r.prefix && r.path == path) return &r;
    for (const auto& r : routes_)
        if (r.prefix && path.size() > r.path.size() && path.starts_with(r.path)) return &r;
    return nullptr;
}

struct server::impl {
    loops::eventLoops& loops;
    std::shared_ptr<const routeTable> routes;
    serverLimits limits;
    std::vector<std::shared_ptr<serving::loopState>> states;
    unsigned short port = 0;
    bool closed = false;
};

namespace {

serverLimits withBudget(serverLimits limits) {
    // One budget is made per server, before any loop state exists, so all of its loops count
    // against the same one.
    if (!limits.budget) limits.budget = std::make_shared<pendingBudget>();
    return limits;
}

}  // namespace

server::server(loops::eventLoops& loops, routeTable routes, serverLimits limits)
    : impl_(std::make_unique<impl>(impl{loops,
                                        std::make_shared<const routeTable>(std::move(routes)),
                                        withBudget(std::move(limits)),
                                        {},
                                        0,
                                        false})) {}

server::~server() {
    if (impl_->closed) return;
    // Not shut down: drop everything at once; the loops free the rest.
    for (const auto& state : impl_->states)
        asio::post(state->context, [state] { state->abort(); });
}

base::result<void> checkListenAddress(std::string_view address) {
    auto parsed = serving::parseListenAddress(address);
    if (!parsed) return std::unexpected(parsed.error());
    return {};
}

base::result<void> server::listen(std::string_view address) {
    if (impl_->closed)
        return std::unexpected(base::error(base::errorKind::system, "http: Server closed"));
    if (!impl_->states.empty())
        return std::unexpected(
            base::error("listen tcp " + std::string(address),
                        base::error(base::errorKind::system, "server is already listening")));
    auto parsed = serving::parseListenAddress(address);
    if (!parsed) return std::unexpected(parsed.error());

    std::vector<std::shared_ptr<serving::loopState>> states;
    for (std::size_t i = 0; i < impl_->loops.size(); ++i) {
        auto state =
            std::make_shared<serving::loopState>(impl_->loops.at(i), impl_->routes, impl_->limits);
        if (auto bound = serving::bindAcceptor(
                state->acceptor, *parsed,
                i == 0 ? serving::acceptorTurn::first : serving::acceptorTurn::later);
            !bound)
            return std::unexpected(bound.error());
        // Port 0 picks a port once; the other loops join that one.
        if (i == 0) {
            // With port 0, if the first loop is given 40001, that number replaces the 0 in parsed
            // and the remaining loops bind 40001 too.
            boost::system::error_code ec;
            parsed->endpoint.port(state->acceptor.local_endpoint(ec).port());
        }
        states.push_back(std::move(state));
    }
    impl_->port = parsed->endpoint.port();
    impl_->states = std::move(states);
    // Accepting starts only after every loop has bound, so a listen that fails has not taken any
    // connection.
    for (const auto& state : impl_->states)
        asio::co_spawn(state->context, serving::acceptConnections(state), asio::detached);
    return {};
}

unsigned short server::port() const noexcept {
    return impl_->port;
}

void server::shutdown() {
    if (impl_->closed) return;
    impl_->closed = true;
    if (impl_->states.empty()) return;
    // The latch counts one per loop and lives on this stack. The posted lambdas refer to it, so
    // this frame must stay until the wait ends. Calling from a loop thread would block the very
    // loop that has to run its beginShutdown.
    std::latch drained(static_cast<std::ptrdiff_t>(impl_->states.size()));
    for (const auto& state : impl_->states)
        asio::post(state->context, [state, &drained] { state->beginShutdown(drained); });
    drained.wait();
}

}  // namespace tavrin::http
