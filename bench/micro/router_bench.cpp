// The keyword router, the entity extractor and the lower-casing of a
// question, over questions that take each routing rule.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/micro/fixtures.hpp"
#include "query/router.hpp"
#include "text/text.hpp"

namespace tavrin::bench {

namespace {

const std::string& loweredQuestion(benchmark::State& state) {
    static const std::vector<std::string> lowered = [] {
        std::vector<std::string> out;
        for (std::string_view q : sampleQuestions())
            out.push_back(text::toLower(q));
        return out;
    }();
    const std::string& q = lowered.at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(q);
    return q;
}

void planRoute(benchmark::State& state) {
    const std::string& q = loweredQuestion(state);
    for (auto _ : state) {
        auto planned = query::planRoute(query::builtInRoutes(), q);
        benchmark::DoNotOptimize(planned);
    }
}
BENCHMARK(planRoute)->DenseRange(0, static_cast<int>(sampleQuestions().size()) - 1);

void extractEntity(benchmark::State& state) {
    const std::string& q = loweredQuestion(state);
    for (auto _ : state) {
        std::string entity = query::extractEntity(query::builtInRoutes(), q);
        benchmark::DoNotOptimize(entity.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(extractEntity)->DenseRange(0, static_cast<int>(sampleQuestions().size()) - 1);

void toLower(benchmark::State& state, std::string_view q) {
    for (auto _ : state) {
        std::string lowered = text::toLower(q);
        benchmark::DoNotOptimize(lowered.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(q.size()));
}
BENCHMARK_CAPTURE(toLower, ascii, std::string_view("What does Caddy depend on?"));
BENCHMARK_CAPTURE(toLower, nonASCII,
                  std::string_view("WELCHE DIENSTE HÄNGEN VON CADDY AB? ÜBERSICHT"));

}  // namespace

}  // namespace tavrin::bench
