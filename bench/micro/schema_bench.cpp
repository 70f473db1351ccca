// The REST face's check of a tool's arguments: a typical five-property
// object (a string with a length bound, an integer range, an enum, an
// array of strings and a boolean, two required, nothing else allowed)
// against its compiled inputSchema, passing and failing.
#include <benchmark/benchmark.h>

#include "json/read.hpp"
#include "schema/validator.hpp"

namespace tavrin::bench {

namespace {

constexpr const char* toolSchema =
    R"({"type":"object","properties":{"host":{"type":"string","minLength":1,"maxLength":253},)"
    R"("port":{"type":"integer","minimum":1,"maximum":65535},)"
    R"("mode":{"type":"string","enum":["fast","safe","dry"]},)"
    R"("tags":{"type":"array","items":{"type":"string"},"maxItems":8},)"
    R"("verbose":{"type":"boolean"}},"required":["host","mode"],"additionalProperties":false})";

json::value parsed(const char* text) {
    return *json::parse(text);
}

void BM_schemaFiveProperties(benchmark::State& state) {
    const schema::compiledSchema schema = schema::compiledSchema::compile(parsed(toolSchema));
    const json::value args = parsed(
        R"({"host":"db.example.com","port":5432,"mode":"safe","tags":["a","b"],"verbose":true})");
    for (auto _ : state)
        benchmark::DoNotOptimize(schema.accepts(args));
}
BENCHMARK(BM_schemaFiveProperties);

void BM_schemaFiveViolations(benchmark::State& state) {
    const schema::compiledSchema schema = schema::compiledSchema::compile(parsed(toolSchema));
    const json::value args =
        parsed(R"({"port":"5432","mode":"slow","tags":[1],"verbose":"yes","x":1})");
    for (auto _ : state)
        benchmark::DoNotOptimize(schema.violations(args, 3));
}
BENCHMARK(BM_schemaFiveViolations);

}  // namespace

}  // namespace tavrin::bench
