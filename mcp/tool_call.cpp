#include "mcp/tool_call.hpp"

#include <utility>
#include <vector>

namespace tavrin::mcp {

namespace {

// Its arguments are built here rather than in callTool, whose frame would
// keep them for the whole exchange.
boost::asio::awaitable<base::result<mcpJSONRPCResponse>> toolsCallExchange(mcpClient& client,
                                                                           std::string name,
                                                                           json::object args) {
    // The members in key order, in storage taken once.
    std::vector<json::object::member> members;
    members.reserve(2);
    members.emplace_back("arguments", std::move(args));
    members.emplace_back("name", std::move(name));
    return client.doRequest("tools/call", json::object::fromSortedUnique(std::move(members)),
                            answerNeed::required);
}

boost::asio::awaitable<base::result<mcpJSONRPCResponse>> toolsListExchange(mcpClient& client) {
    return client.doRequest("tools/list", json::object{}, answerNeed::required);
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
                                                          json::object args) {
    auto answer = co_await toolsCallExchange(client, std::move(name), std::move(args));
    co_return toolOutcome(std::move(answer));
}

boost::asio::awaitable<base::result<toolResult>> listTools(mcpClient& client) {
    auto answer = co_await toolsListExchange(client);
    co_return listOutcome(std::move(answer));
}

}  // namespace tavrin::mcp
