// The gateway's own CPU work for one question, without the network: decode
// the body, lower-case and route the question, frame the tools/call message,
// read the event-stream answer in 16 KiB chunks, normalise the result and
// write the success envelope. The framing and the envelope are assembled
// from the writer's public pieces in the endpoint's and client's member order.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "bench/micro/fixtures.hpp"
#include "json/write.hpp"
#include "mcp/answer_reader.hpp"
#include "mcp/tool_result.hpp"
#include "query/request.hpp"
#include "query/router.hpp"
#include "text/text.hpp"

namespace tavrin::bench {

namespace {

constexpr std::size_t curlChunk = 16384;

std::string frameToolsCall(std::int64_t id, const query::plannedCall& call) {
    json::object params;
    params.set("arguments", call.args);
    params.set("name", call.tool);
    std::string out;
    out.reserve(96);
    out += "{\"id\":";
    json::writeInteger(out, id);
    out += ",\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":";
    json::write(out, json::value(std::move(params)));
    out += '}';
    return out;
}

std::string successEnvelope(std::string_view agentSlug, std::int64_t elapsedMS,
                            std::string_view mcpURL, const json::value& result) {
    std::string out;
    out.reserve(256);
    out += "{\"agent_slug\":";
    json::writeString(out, agentSlug);
    out += ",\"elapsed_ms\":";
    json::writeInteger(out, elapsedMS);
    out += ",\"mcp_url\":";
    json::writeString(out, mcpURL);
    out += ",\"result\":";
    json::write(out, result);
    out += "}\n";
    return out;
}

void queryPath(benchmark::State& state) {
    const toolAnswer& a = answerOfSize(static_cast<std::size_t>(state.range(0)));
    const std::string_view body = questionBody;
    const std::string_view stream = a.streamBody;
    const http::responseHead head{200, {{"Content-Type", "text/event-stream"}}};
    std::size_t written = 0;
    for (auto _ : state) {
        auto req = query::decodeQueryRequest(body);
        if (!req) {
            state.SkipWithError("the body did not decode");
            break;
        }
        auto planned = query::planRoute(query::builtInRoutes(), text::toLower(req->query));
        if (!planned) {
            state.SkipWithError("the question did not route");
            break;
        }
        std::string message = frameToolsCall(3, *planned);
        benchmark::DoNotOptimize(message.data());

        mcp::mcpJSONRPCResponse record;
        mcp::answerReader reader(record, 3);
        reader.onHead(head);
        for (std::size_t at = 0; at < stream.size(); at += curlChunk) {
            if (!reader.onBody(stream.substr(at, std::min(curlChunk, stream.size() - at)))) break;
        }
        reader.finish();

        json::value result = mcp::normaliseToolResult(record.Result).value;
        std::string answer =
            successEnvelope("tavrin-gateway", 12, "http://127.0.0.1:8765/mcp", result);
        written = answer.size();
        benchmark::DoNotOptimize(answer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(body.size() + stream.size()));
    state.counters["answer_bytes"] = static_cast<double>(written);
}
BENCHMARK(queryPath)->Arg(smallAnswer)->Arg(largeAnswer);

}  // namespace

}  // namespace tavrin::bench
