// The JSON-RPC messages of /mcp as tavrin reads and writes them: a client's
// message read from a POST body, and the answers written back. Pure
// functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"

namespace tavrin::face {

// JSON-RPC's codes for what tavrin refuses itself, and the one it gives
// when the MCP server could not answer.
inline constexpr int parseErrorCode = -32700;
inline constexpr int invalidRequestCode = -32600;
inline constexpr int invalidParamsCode = -32602;
inline constexpr int internalErrorCode = -32603;
// Codes of the server-error range, for the transport's refusals.
inline constexpr int badRequestCode = -32000;
inline constexpr int noSessionCode = -32001;

// One request or notification from a client.
struct clientMessage {
    bool request = true;  // false: a notification
    std::string id;       // a request's id as written, a string or a number
    std::string method;
    std::optional<json::object> params;
};

// What a body that is no such message is refused with.
struct messageRefusal {
    int code = invalidRequestCode;
    std::string message;
    std::string id = "null";  // the id, when the message had a usable one
    bool batch = false;       // the body is a JSON array (batchMembers reads it)
};

// Reads one POST body: a JSON-RPC 2.0 request (an id that is a string or an
// integer) or notification, its params an object when present. Refused:
// text that is no JSON ("Parse error: ..."), a batch ("Invalid Request:
// batches are not accepted"), a response ("Invalid Request: no request of
// tavrin's waits for an answer"), any other shape ("Invalid Request: ..."),
// params of another kind ("Invalid params: params must be an object").
std::optional<clientMessage> readClientMessage(std::string_view body, messageRefusal& refusal);

// The raw texts of the members of a batch that readClientMessage refused
// as one.
std::vector<std::string> batchMembers(std::string_view body);

// {"jsonrpc":"2.0","id":ID,"result":RESULT}, both raw JSON texts.
std::string resultMessage(std::string_view id, std::string_view result);
// {"jsonrpc":"2.0","id":ID,"error":ERROR}, both raw JSON texts.
std::string errorMessage(std::string_view id, std::string_view error);
// The same with an error of tavrin's: {"code":CODE,"message":MESSAGE}.
std::string errorMessage(std::string_view id, int code, std::string_view message);

}  // namespace tavrin::face
