// Event-stream reading of a tools/call answer: the whole body in one chunk,
// and in 16 KiB chunks as curl hands them over.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "bench/micro/fixtures.hpp"
#include "mcp/answer_reader.hpp"

namespace tavrin::bench {

namespace {

// args: answer size, chunk size (0: the whole body at once).
void answerReaderStream(benchmark::State& state) {
    const toolAnswer& a = answerOfSize(static_cast<std::size_t>(state.range(0)));
    const std::string_view body = a.streamBody;
    const std::size_t chunk =
        state.range(1) == 0 ? body.size() : static_cast<std::size_t>(state.range(1));
    const http::responseHead head{200, {{"Content-Type", "text/event-stream"}}};
    for (auto _ : state) {
        mcp::mcpJSONRPCResponse record;
        mcp::answerReader reader(record, 3);
        reader.onHead(head);
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            if (!reader.onBody(body.substr(at, std::min(chunk, body.size() - at)))) break;
        }
        reader.finish();
        if (record.Result.empty()) state.SkipWithError("no result read");
        benchmark::DoNotOptimize(record.Result.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(answerReaderStream)
    ->ArgNames({"bytes", "chunk"})
    ->Args({smallAnswer, 0})
    ->Args({smallAnswer, 16384})
    ->Args({largeAnswer, 0})
    ->Args({largeAnswer, 16384});

}  // namespace

}  // namespace tavrin::bench
