#include "admin/exposition.hpp"

#include <dirent.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

#include "metrics/counters.hpp"

namespace tavrin::admin {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily family(std::string name, std::string help, MetricType type) {
    return MetricFamily{std::move(name), std::move(help), type, {}};
}

ClientMetric counter(std::vector<ClientMetric::Label> labels, std::uint64_t value) {
    // ClientMetric has a separate member for each metric type and the serializer reads the one
    // that matches the family's type, so this result belongs only in a Counter family. The double
    // holds counts exactly up to 2^53.
    ClientMetric m;
    m.label = std::move(labels);
    m.counter.value = static_cast<double>(value);
    return m;
}

ClientMetric gauge(std::vector<ClientMetric::Label> labels, double value) {
    ClientMetric m;
    m.label = std::move(labels);
    m.gauge.value = value;
    return m;
}

MetricFamily httpRequests(const metrics::totals& t) {
    MetricFamily f =
        family("tavrin_http_requests_total", "HTTP requests answered, by route and status code.",
               MetricType::Counter);
    // Row r of the table takes its label from routes[r], so routeNames must give at least as many
    // names as there are rows, in the same order.
    const std::vector<std::string> routes = metrics::routeNames();
    // Cells that are still zero are left out, so a status code appears only after it has been
    // answered. Column s stands for firstStatus + s: with a firstStatus of 100, column 104 is
    // written as code 204.
    for (std::size_t r = 0; r < t.httpRequests.size(); ++r)
        for (std::size_t s = 0; s < metrics::statusCodes; ++s)
            if (const std::uint64_t n = t.httpRequests[r][s]; n != 0)
                f.metric.push_back(counter(
                    {{"code", std::to_string(metrics::firstStatus + s)}, {"route", routes[r]}}, n));
    return f;
}

// One counter for each pair of labels a and b, from a table indexed [a][b].
template <class A, class B, class Table>
void addCounterPairs(MetricFamily& f, const char* aName, std::size_t aCount, const char* bName,
                     std::size_t bCount, const Table& table) {
    // Zero cells are written here, unlike in httpRequests, so each pair has a series from the
    // first page on. The casts need enumerators that run from 0 without gaps up to the counts
    // passed in.
    for (std::size_t a = 0; a < aCount; ++a)
        for (std::size_t b = 0; b < bCount; ++b)
            f.metric.push_back(counter({{aName, std::string(metrics::labelOf(static_cast<A>(a)))},
                                        {bName, std::string(metrics::labelOf(static_cast<B>(b)))}},
                                       table[a][b]));
}

MetricFamily queries(const metrics::totals& t) {
    MetricFamily f =
        family("tavrin_queries_total", "Queries on /query, by kind (tool or question) and outcome.",
               MetricType::Counter);
    addCounterPairs<metrics::queryKind, metrics::queryOutcome>(
        f, "kind", metrics::queryKinds, "outcome", metrics::queryOutcomes, t.queries);
    return f;
}

// One histogram of the latency bounds, from per-bucket (not cumulative)
// counts and the sum in microseconds.
ClientMetric histogram(std::vector<ClientMetric::Label> labels,
                       const std::array<std::uint64_t, metrics::latencyBounds.size() + 1>& buckets,
                       std::uint64_t micros) {
    ClientMetric m;
    m.label = std::move(labels);
    std::uint64_t cumulative = 0;
    for (std::size_t j = 0; j < metrics::latencyBounds.size(); ++j) {
        cumulative += buckets[j];
        m.histogram.bucket.push_back({cumulative, metrics::latencyBounds[j]});
    }
    cumulative += buckets.back();
    m.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = static_cast<double>(micros) / 1e6;
    return m;
}

MetricFamily queryDuration(const metrics::totals& t) {
    MetricFamily f = family("tavrin_query_duration_seconds",
                            "Time spent on each query's call, from decoded request to answer.",
                            MetricType::Histogram);
    for (std::size_t k = 0; k < metrics::queryKinds; ++k)
        f.metric.push_back(
            histogram({{"kind", std::string(metrics::labelOf(static_cast<metrics::queryKind>(k)))}},
                      t.latencyBuckets[k], t.latencyMicros[k]));
    return f;
}

bool called(const metrics::totals& t, std::size_t tool) {
    for (const std::uint64_t n : t.toolCalls[tool])
        if (n != 0) return true;
    return false;
}

// Only tools called at least once have series; every outcome of those does.
MetricFamily toolCalls(const metrics::totals& t, const std::vector<std::string>& tools) {
    MetricFamily f = family("tavrin_tool_calls_total",
                            "Tool calls by tool (a name of the server's listing at start-up, or "
                            "other) and outcome.",
                            MetricType::Counter);
    for (std::size_t tool = 0; tool < tools.size(); ++tool) {
        if (!called(t, tool)) continue;
        for (std::size_t o = 0; o < metrics::queryOutcomes; ++o)
            f.metric.push_back(counter(
                {{"outcome", std::string(metrics::labelOf(static_cast<metrics::queryOutcome>(o)))},
                 {"tool", tools[tool]}},
                t.toolCalls[tool][o]));
    }
    return f;
}

MetricFamily toolDuration(const metrics::totals& t, const std::vector<std::string>& tools) {
    MetricFamily f = family("tavrin_tool_call_duration_seconds",
                            "Time each tool call took, by tool.", MetricType::Histogram);
    for (std::size_t tool = 0; tool < tools.size(); ++tool)
        if (called(t, tool))
            f.metric.push_back(histogram({{"tool", tools[tool]}}, t.toolLatencyBuckets[tool],
                                         t.toolLatencyMicros[tool]));
    return f;
}

MetricFamily mcpExchanges(const metrics::totals& t) {
    MetricFamily f = family("tavrin_mcp_exchanges_total",
                            "JSON-RPC exchanges with the MCP server, by method and outcome.",
                            MetricType::Counter);
    addCounterPairs<metrics::mcpMethod, metrics::mcpOutcome>(
        f, "method", metrics::mcpMethods, "outcome", metrics::mcpOutcomes, t.mcpExchanges);
    return f;
}

MetricFamily mcpCancelled(const metrics::totals& t) {
    MetricFamily f =
        family("tavrin_mcp_cancelled_total",
               "Calls the MCP server was told are cancelled, by reason.", MetricType::Counter);
    for (std::size_t r = 0; r < metrics::cancelReasons; ++r) {
        const auto why = static_cast<metrics::cancelReason>(r);
        f.metric.push_back(
            counter({{"reason", std::string(metrics::labelOf(why))}}, t.mcpCancelled[r]));
    }
    return f;
}

MetricFamily faceRequests(const metrics::totals& t) {
    MetricFamily f =
        family("tavrin_mcp_face_requests_total",
               "Requests of MCP clients on /mcp, by method and outcome.", MetricType::Counter);
    for (std::size_t m = 0; m < metrics::faceMethods.size(); ++m)
        for (std::size_t o = 0; o < metrics::faceOutcomes; ++o)
            f.metric.push_back(counter(
                {{"method", std::string(metrics::faceMethods[m])},
                 {"outcome", std::string(metrics::labelOf(static_cast<metrics::faceOutcome>(o)))}},
                t.faceRequests[m][o]));
    return f;
}

MetricFamily single(std::string name, std::string help, MetricType type, double value) {
    MetricFamily f = family(std::move(name), std::move(help), type);
    ClientMetric m;
    // Any type other than Counter lands in the gauge member, so this helper fits only counters and
    // gauges.
    if (type == MetricType::Counter) {
        m.counter.value = value;
    } else {
        m.gauge.value = value;
    }
    f.metric.push_back(std::move(m));
    return f;
}

double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    // The second number in statm is the resident size in pages, hence the page size below: 2560
    // pages of 4096 bytes give 10485760.
    if (!(statm >> pages >> resident)) return 0;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double cpuSeconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    const auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    // Skipping names that start with a dot drops "." and "..". With 0, 1, 2 and the directory's
    // own descriptor listed, n is 4 and the result 3.
    long n = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return static_cast<double>(n - 1);  // less the one reading the directory
}

}  // namespace

double processStartTime() {
    // Field 22 of /proc/self/stat is the start in clock ticks after boot;
    // the command name (field 2) may hold spaces, so count from its ')'.
    std::ifstream statFile("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    // The search runs from the end because the command name may itself contain a ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // Skipping the ')' and the space after it makes field 3 the first word read.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Reads and drops fields 3 to 21, which leaves field 22 next in the stream. If the line is too
    // short, the read below fails and the result is 0.
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return 0;

    std::ifstream procStat("/proc/stat");
    std::string key;
    unsigned long long bootTime = 0;
    while (procStat >> key) {
        if (key == "btime") {
            procStat >> bootTime;
            break;
        }
    }
    if (bootTime == 0) return 0;
    // With a boot time of 1700000000, 12345 ticks and 100 ticks a second, the result is
    // 1700000123.45.
    return static_cast<double>(bootTime) +
           static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string renderMetrics(double startTime) {
    const metrics::totals t = metrics::snapshot();
    std::vector<MetricFamily> families;
    families.push_back(httpRequests(t));
    families.push_back(single("tavrin_http_open_connections",
                              "HTTP connections open on the query and admin listeners.",
                              MetricType::Gauge, static_cast<double>(t.openConnections)));
    families.push_back(queries(t));
    families.push_back(single("tavrin_queries_in_flight", "Queries whose call has not ended yet.",
                              MetricType::Gauge, static_cast<double>(t.queriesInFlight)));
    families.push_back(queryDuration(t));
    families.push_back(mcpExchanges(t));
    const std::vector<std::string> tools = metrics::toolNames();
    families.push_back(toolCalls(t, tools));
    families.push_back(toolDuration(t, tools));
    families.push_back(single("tavrin_mcp_session_reopens_total",
                              "MCP sessions opened again after the first.", MetricType::Counter,
                              static_cast<double>(t.sessionReopens)));
    families.push_back(mcpCancelled(t));
    if (t.faceShown) {
        families.push_back(faceRequests(t));
        families.push_back(single("tavrin_mcp_face_sessions", "Sessions of MCP clients on /mcp.",
                                  MetricType::Gauge, static_cast<double>(t.faceSessions)));
        families.push_back(single("tavrin_mcp_face_streams",
                                  "Streams of MCP sessions held open on /mcp (GET).",
                                  MetricType::Gauge, static_cast<double>(t.faceStreams)));
    }
    MetricFamily build =
        family("tavrin_build_info", "The running build; the value is always 1.", MetricType::Gauge);
    build.metric.push_back(gauge({{"version", TAVRIN_BUILD_VERSION}}, 1));
    families.push_back(std::move(build));
    families.push_back(single("process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds.",
                              MetricType::Counter, cpuSeconds()));
    families.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                              MetricType::Gauge, residentBytes()));
    families.push_back(single("process_open_fds", "Number of open file descriptors.",
                              MetricType::Gauge, openDescriptors()));
    families.push_back(single("process_start_time_seconds",
                              "Start time of the process since the Unix epoch in seconds.",
                              MetricType::Gauge, startTime));
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return std::move(out).str();
}

}  // namespace tavrin::admin
