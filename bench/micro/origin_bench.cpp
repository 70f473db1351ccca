// The origin check every request on /query passes through: a browser's
// request head (a dozen fields) with a listed Origin, one with an Origin
// that is not listed, and a script's head without one.
#include <benchmark/benchmark.h>

#include "query/origin.hpp"

namespace tavrin::bench {

namespace {

const std::vector<std::string> allowList = {"https://chat.example.com", "http://127.0.0.1:5173",
                                            "https://admin.example.com"};

http::request browserRequest(std::string_view origin) {
    http::request req;
    req.method = "POST";
    req.headers = {{"Host", "127.0.0.1:8092"},
                   {"Connection", "keep-alive"},
                   {"Content-Length", "60"},
                   {"sec-ch-ua-platform", "\"Linux\""},
                   {"Authorization", "Bearer 0123456789abcdef0123456789abcdef"},
                   {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0.0.0 Safari/537.36"},
                   {"Content-Type", "application/json"},
                   {"Accept", "*/*"},
                   {"Origin", std::string(origin)},
                   {"Sec-Fetch-Site", "cross-site"},
                   {"Sec-Fetch-Mode", "cors"},
                   {"Accept-Encoding", "gzip, deflate, br, zstd"}};
    return req;
}

http::request scriptRequest() {
    http::request req;
    req.method = "POST";
    req.headers = {{"Host", "127.0.0.1:8092"},
                   {"User-Agent", "curl/7.88.1"},
                   {"Accept", "*/*"},
                   {"Content-Length", "60"}};
    return req;
}

void checkOrigin(benchmark::State& state, http::request req) {
    for (auto _ : state) {
        auto decision = query::checkOrigin(allowList, req.method, req.findHeader("Origin"));
        benchmark::DoNotOptimize(decision);
    }
}
BENCHMARK_CAPTURE(checkOrigin, listed, browserRequest("https://admin.example.com"));
BENCHMARK_CAPTURE(checkOrigin, notListed, browserRequest("https://evil.example.net"));
BENCHMARK_CAPTURE(checkOrigin, noOrigin, scriptRequest());

}  // namespace

}  // namespace tavrin::bench
