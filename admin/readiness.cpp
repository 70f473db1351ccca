#include "admin/readiness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tavrin::admin {

namespace asio = boost::asio;

namespace {

// The reason the answer gives for not being ready; empty when it is.
std::string reasonOf(std::string_view method, const base::result<mcp::mcpJSONRPCResponse>& answer) {
    if (!answer) return "mcp " + std::string(method) + ": " + answer.error().message();
    // An answer without a result (a 404 page for a session the server no
    // longer knows, say) is no answer to the ping.
    if (answer->Result.empty()) return "mcp " + std::string(method) + ": no result in the answer";
    return {};
}

// A probe must answer well within an orchestrator's probe time-out, not
// after the 30 s a tool call may take.
constexpr std::chrono::seconds pingLimit(5);

// The protocol's ping carries no parameters. JSON-RPC allows only an object
// or an array as params, so "none" is sent as the empty object. The
// stateless revision has no ping: server/discover is asked instead.
asio::awaitable<void> ping(mcp::mcpClient* client, loops::singleFlight<std::string>* flight) {
    const std::string_view asked = client->adopted().stateless() ? "server/discover" : "ping";
    std::string method(asked);
    json::object params;
    auto answer =
        co_await client->doRequest(std::move(method), std::move(params), mcp::answerNeed::optional,
                                   mcp::messageKind::request, pingLimit);
    flight->settle(reasonOf(asked, answer));
}

}  // namespace

// Pings start whenever no outcome is fresh: no interval of their own.
readinessProbe::readinessProbe(mcp::mcpClient& client, clock::duration keep)
    : client_(client), ping_(clock::duration::zero(), keep) {}

asio::awaitable<std::string> readinessProbe::check() {
    return ping_.wait([client = &client_, flight = &ping_](const asio::any_io_executor& loop) {
        asio::co_spawn(loop, ping(client, flight), asio::detached);
    });
}

}  // namespace tavrin::admin
