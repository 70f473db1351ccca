// Realistic inputs shared by the micro-benchmarks: MCP tools/call answers of
// a chosen size, the event-stream bodies that carry them, query request
// bodies and questions. Built once, before any timed loop; read-only after.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tavrin::bench {

// One tools/call answer:
//   {"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"<doc>","type":"text"}]}}
// where <doc> is a JSON document of infrastructure entities, grown until the
// answer is as large as possible without exceeding targetBytes.
struct toolAnswer {
    json::value message;     // the whole JSON-RPC response as a value
    std::string text;        // its JSON text
    std::string rawResult;   // the text of its "result" member
    std::string streamBody;  // "event: message\ndata: <text>\n\n"
};

// The answer for targetBytes; cached, so every benchmark sees the same one.
const toolAnswer& answerOfSize(std::size_t targetBytes);

// Sizes used throughout: a small answer and one near the smallest message
// bound that may be set (TAVRIN_MAX_MESSAGE_BYTES=65535).
inline constexpr std::size_t smallAnswer = 1000;
inline constexpr std::size_t largeAnswer = 64000;

// Questions a client sends, as typed (mixed case, punctuation).
std::span<const std::string_view> sampleQuestions();

// Query request bodies: a plain question and a direct tool call.
inline constexpr std::string_view questionBody = R"({"query":"What does Caddy depend on?"})";
inline constexpr std::string_view toolCallBody =
    R"({"tool":"get_entity","args":{"slug_or_id":"service:gitea","depth":2},"query":""})";

}  // namespace tavrin::bench
