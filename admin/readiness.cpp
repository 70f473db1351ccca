#include "admin/readiness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

namespace tavrin::admin {

namespace asio = boost::asio;

namespace {

// The reason the answer gives for not being ready; empty when it is.
std::string reasonOf(const base::result<mcp::mcpJSONRPCResponse>& answer) {
    if (!answer) return "mcp ping: " + answer.error().message();
    // An answer without a result (a 404 page for a session the server no
    // longer knows, say) is no answer to the ping.
    if (answer->Result.empty()) return "mcp ping: no result in the answer";
    return {};
}

// A probe must answer well within an orchestrator's probe time-out, not
// after the 30 s a tool call may take.
constexpr std::chrono::seconds pingLimit(5);

// The protocol's ping carries no parameters. JSON-RPC allows only an object
// or an array as params, so "none" is sent as the empty object.
asio::awaitable<void> ping(mcp::mcpClient* client, readinessProbe* probe) {
    std::string method = "ping";
    json::object params;
    auto answer =
        co_await client->doRequest(std::move(method), std::move(params), mcp::answerNeed::optional,
                                   mcp::messageKind::request, pingLimit);
    probe->settle(reasonOf(answer));
}

}  // namespace

readinessProbe::readinessProbe(mcp::mcpClient& client, clock::duration keep)
    : client_(client), keep_(keep) {}

asio::awaitable<std::string> readinessProbe::check() {
    return loops::waitAs<std::string>([this](waiter w) { join(std::move(w)); });
}

void readinessProbe::join(waiter w) {
    std::unique_lock lock(mutex_);
    if (last_ && clock::now() - lastAt_ < keep_) {
        std::string reason = *last_;
        lock.unlock();
        loops::resume(std::move(w), std::move(reason));
        return;
    }
    const asio::any_io_executor loop = w.loop;
    waiters_.push_back(std::move(w));
    if (pinging_) return;
    pinging_ = true;
    lock.unlock();
    asio::co_spawn(loop, ping(&client_, this), asio::detached);
}

void readinessProbe::settle(std::string reason) {
    std::vector<waiter> waiting;
    {
        std::lock_guard lock(mutex_);
        last_ = reason;
        lastAt_ = clock::now();
        pinging_ = false;
        waiting.swap(waiters_);
    }
    for (auto& w : waiting)
        loops::resume(std::move(w), reason);
}

}  // namespace tavrin::admin
