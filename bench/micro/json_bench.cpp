// The JSON writer and reader on tools/call answers of 1 KB and 64 KB, and
// the first-value decoding of query bodies.
#include <benchmark/benchmark.h>

#include "bench/micro/fixtures.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "tests/reference/json_raw_tree.hpp"

namespace tavrin::bench {

namespace {

// The answer for the size argument, with its exact size as the label.
const toolAnswer& answerFor(benchmark::State& state) {
    const toolAnswer& a = answerOfSize(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(std::to_string(a.text.size()) + " B");
    return a;
}

void jsonWrite(benchmark::State& state) {
    const toolAnswer& a = answerFor(state);
    for (auto _ : state) {
        std::string out = json::write(a.message);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.text.size()));
}
BENCHMARK(jsonWrite)->Arg(smallAnswer)->Arg(largeAnswer);

// The writer into a reused buffer, as the endpoint appends to its envelope.
void jsonWriteAppend(benchmark::State& state) {
    const toolAnswer& a = answerFor(state);
    std::string out;
    out.reserve(a.text.size());
    for (auto _ : state) {
        out.clear();
        json::write(out, a.message);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.text.size()));
}
BENCHMARK(jsonWriteAppend)->Arg(smallAnswer)->Arg(largeAnswer);

void jsonParse(benchmark::State& state) {
    const toolAnswer& a = answerFor(state);
    for (auto _ : state) {
        auto v = json::parse(a.text);
        if (!v) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.text.size()));
}
BENCHMARK(jsonParse)->Arg(smallAnswer)->Arg(largeAnswer);

void jsonParseRaw(benchmark::State& state) {
    const toolAnswer& a = answerFor(state);
    for (auto _ : state) {
        auto v = json::parseRaw(a.text);
        if (!v) state.SkipWithError("parseRaw failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.text.size()));
}
BENCHMARK(jsonParseRaw)->Arg(smallAnswer)->Arg(largeAnswer);

// The text of the first content item: the inner document a tool returns,
// parsed once more during normalisation.
void jsonParseInnerDocument(benchmark::State& state) {
    const toolAnswer& a = answerFor(state);
    const std::string& doc = a.message.asObject()
                                 .find("result")
                                 ->asObject()
                                 .find("content")
                                 ->asArray()
                                 .front()
                                 .asObject()
                                 .find("text")
                                 ->asString();
    state.SetLabel(std::to_string(doc.size()) + " B");
    for (auto _ : state) {
        auto v = json::parse(doc);
        if (!v) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(jsonParseInnerDocument)->Arg(smallAnswer)->Arg(largeAnswer);

void jsonDecodeFirstRaw(benchmark::State& state, std::string_view body) {
    for (auto _ : state) {
        auto v = json::decodeFirstRaw(body);
        if (!v) state.SkipWithError("decodeFirstRaw failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK_CAPTURE(jsonDecodeFirstRaw, question, questionBody);
BENCHMARK_CAPTURE(jsonDecodeFirstRaw, toolCall, toolCallBody);

}  // namespace

}  // namespace tavrin::bench
