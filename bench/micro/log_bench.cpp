// Formatting of one log line with two attributes, one bare and one that
// needs quotes and escapes.
#include <benchmark/benchmark.h>

#include "logging/log.hpp"

namespace tavrin::bench {

namespace {

void formatLine(benchmark::State& state) {
    const std::time_t t = 1730794200;  // a fixed instant, so every line is alike
    for (auto _ : state) {
        std::string line = logging::formatLine(
            t, logging::level::error, "tavrin: query failed",
            {{"query", "What does \"Caddy\" depend on?"}, {"mcp", "http://127.0.0.1:8765/mcp"}});
        benchmark::DoNotOptimize(line.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(formatLine);

}  // namespace

}  // namespace tavrin::bench
