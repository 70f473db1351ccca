/*
 * Builds the reply as text, splicing the id in raw so a number or string returns exactly as sent.
 */
#include "mcp/server_request.hpp"

#include "json/read.hpp"

namespace tavrin::mcp {

std::string serverRequestReply(std::string_view id, std::string_view method) {
    std::string answer = "{\"jsonrpc\":\"2.0\",\"id\":";
    answer += id;
    // A method that is not a JSON string is refused undecoded.
    if (json::rawKind(method) == json::kind::string && json::decodeString(method) == "ping") {
        answer += ",\"result\":{}}";
    } else {
        answer += ",\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}";
    }
    return answer;
}

}  // namespace tavrin::mcp
