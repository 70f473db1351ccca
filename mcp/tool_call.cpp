#include "mcp/tool_call.hpp"

#include <utility>
#include <vector>

namespace tavrin::mcp {

namespace {

// Its arguments are built here rather than in callTool, whose frame would
// keep them for the whole exchange.
boost::asio::awaitable<base::result<mcpJSONRPCResponse>> toolsCallExchange(
    mcpClient& client, std::string name, json::object args, const callContext* call) {
    // The members in key order, in storage taken once.
    std::vector<json::object::member> members;
    members.reserve(2);
    members.emplace_back("arguments", std::move(args));
    members.emplace_back("name", std::move(name));
    return client.doRequest("tools/call", json::object::fromSortedUnique(std::move(members)),
                            answerNeed::required, messageKind::request, std::nullopt, call);
}

base::result<toolResult> toolOutcome(base::result<mcpJSONRPCResponse> answer, toolExtras* extras) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    return normaliseToolResult(answer->Result, extras);
}

}  // namespace

boost::asio::awaitable<base::result<toolResult>> callTool(mcpClient& client, std::string name,
                                                          json::object args,
                                                          const callContext* call,
                                                          toolExtras* extras) {
    auto answer = co_await toolsCallExchange(client, std::move(name), std::move(args), call);
    co_return toolOutcome(std::move(answer), extras);
}

}  // namespace tavrin::mcp
