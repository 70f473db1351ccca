#include "mcp/tool_call.hpp"

#include <utility>

namespace tavrin::mcp {

namespace {

// The call, not yet started. Its arguments are built here rather than in
// callTool, whose frame would keep them for the whole exchange.
boost::asio::awaitable<logging::result<mcpJSONRPCResponse>> startToolCall(mcpClient& client,
                                                                          std::string name,
                                                                          json::object args) {
    json::object params;
    params.set("arguments", std::move(args));
    params.set("name", std::move(name));
    return client.doRequest("tools/call", std::move(params), answerNeed::required);
}

logging::result<toolResult> toolOutcome(logging::result<mcpJSONRPCResponse> answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    return normaliseToolResult(answer->Result);
}

}  // namespace

boost::asio::awaitable<logging::result<toolResult>> callTool(mcpClient& client, std::string name,
                                                             json::object args) {
    co_return toolOutcome(co_await startToolCall(client, std::move(name), std::move(args)));
}

}  // namespace tavrin::mcp
