#include "mcp/tool_call.hpp"

#include <utility>

namespace tavrin::mcp {

namespace {

// Its arguments are built here rather than in callTool, whose frame would
// keep them for the whole exchange.
boost::asio::awaitable<base::result<mcpJSONRPCResponse>> toolsCallExchange(
    mcpClient& client, std::string name, json::object args, const callContext* call) {
    json::object params;
    params.set("arguments", std::move(args));
    params.set("name", std::move(name));
    return client.doRequest("tools/call", std::move(params), answerNeed::required,
                            messageKind::request, std::nullopt, call);
}

boost::asio::awaitable<base::result<mcpJSONRPCResponse>> toolsListExchange(
    mcpClient& client, const callContext* call) {
    return client.doRequest("tools/list", json::object{}, answerNeed::required,
                            messageKind::request, std::nullopt, call);
}

base::result<toolResult> toolOutcome(base::result<mcpJSONRPCResponse> answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    return normaliseToolResult(answer->Result);
}

base::result<toolResult> listOutcome(base::result<mcpJSONRPCResponse> answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    return normaliseToolList(answer->Result);
}

}  // namespace

boost::asio::awaitable<base::result<toolResult>> callTool(mcpClient& client, std::string name,
                                                          json::object args,
                                                          const callContext* call) {
    auto answer = co_await toolsCallExchange(client, std::move(name), std::move(args), call);
    co_return toolOutcome(std::move(answer));
}

boost::asio::awaitable<base::result<toolResult>> listTools(mcpClient& client,
                                                           const callContext* call) {
    auto answer = co_await toolsListExchange(client, call);
    co_return listOutcome(std::move(answer));
}

}  // namespace tavrin::mcp
