// Decoding of query request bodies: a plain question and a direct tool call
// with arguments.
#include <benchmark/benchmark.h>

#include "bench/micro/fixtures.hpp"
#include "query/request.hpp"

namespace tavrin::bench {

namespace {

void decodeQueryRequest(benchmark::State& state, std::string_view body) {
    if (!query::decodeQueryRequest(body)) {
        state.SkipWithError("the body did not decode");
        return;
    }
    for (auto _ : state) {
        auto req = query::decodeQueryRequest(body);
        benchmark::DoNotOptimize(req);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK_CAPTURE(decodeQueryRequest, question, questionBody);
BENCHMARK_CAPTURE(decodeQueryRequest, toolCall, toolCallBody);

}  // namespace

}  // namespace tavrin::bench
