#include "query/counted_call.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "mcp/tool_call.hpp"

namespace tavrin::query {

namespace {

boost::asio::awaitable<base::result<mcp::toolResult>> timedCall(mcp::mcpClient& client,
                                                                std::string name, json::object args,
                                                                const mcp::callContext* call,
                                                                mcp::toolExtras* extras) {
    const std::uint8_t slot = metrics::toolSlot(name);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = co_await mcp::callTool(client, std::move(name), std::move(args), call, extras);
    metrics::recordToolCall(slot, callOutcome(outcome), std::chrono::steady_clock::now() - start);
    co_return outcome;
}

}  // namespace

metrics::queryOutcome callOutcome(const base::result<mcp::toolResult>& outcome) noexcept {
    if (!outcome) return metrics::queryOutcome::error;
    return outcome->isError ? metrics::queryOutcome::toolError : metrics::queryOutcome::ok;
}

// Not a coroutine itself: without metrics the call's frame is the only one.
boost::asio::awaitable<base::result<mcp::toolResult>> callCounted(mcp::mcpClient& client,
                                                                  std::string name,
                                                                  json::object args,
                                                                  const mcp::callContext* call,
                                                                  mcp::toolExtras* extras) {
    if (metrics::currentBlock == nullptr) {
        return mcp::callTool(client, std::move(name), std::move(args), call, extras);
    }
    return timedCall(client, std::move(name), std::move(args), call, extras);
}

}  // namespace tavrin::query
