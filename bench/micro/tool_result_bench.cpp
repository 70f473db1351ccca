// Normalisation of a tool result: the content items scanned and the first
// text that is a JSON document rewritten into the value handed to the client.
#include <benchmark/benchmark.h>

#include "bench/micro/fixtures.hpp"
#include "mcp/tool_result.hpp"

namespace tavrin::bench {

namespace {

void normaliseToolResult(benchmark::State& state) {
    const toolAnswer& a = answerOfSize(static_cast<std::size_t>(state.range(0)));
    const json::value first = mcp::normaliseToolResult(a.rawResult).value;
    if (!first.isWritten() || !first.asWritten().text.starts_with('{')) {
        state.SkipWithError("the result did not normalise to its document");
        return;
    }
    for (auto _ : state) {
        mcp::toolResult v = mcp::normaliseToolResult(a.rawResult);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.rawResult.size()));
}
BENCHMARK(normaliseToolResult)->Arg(smallAnswer)->Arg(largeAnswer);

}  // namespace

}  // namespace tavrin::bench
