#include "metrics/counters.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace tavrin::metrics {

// Null on each new thread until it attaches. constinit guarantees there is no run-time
// initialisation to check for on access.
constinit thread_local loopBlock* currentBlock = nullptr;

namespace {

// One listing's names: by slot, and sorted with their slots for look-up.
struct toolTable {
    std::vector<std::string> bySlot{std::string(otherToolName)};
    std::vector<std::pair<std::string, std::uint8_t>> sorted;
};

// Set up once at start-up and kept for the life of the process.
struct registry {
    std::mutex mutex;
    std::unique_ptr<loopBlock[]> blocks;
    std::size_t count = 0;
    std::vector<std::string> routes{"other"};
    // Every table ever published; the last is the current one.
    std::vector<std::unique_ptr<const toolTable>> toolTables;
};

constinit std::atomic<const toolTable*> currentTools{nullptr};
constinit std::atomic<bool> faceShown{false};

registry& theRegistry() {
    static registry r;
    return r;
}

// Finds the first bound not below the time, so bounds are inclusive: 5 ms falls in bucket 2
// (0.005), 7 ms in bucket 3 (0.01), and 40 s in bucket 12, the extra one past the last bound.
std::size_t bucketFor(std::chrono::nanoseconds elapsed) noexcept {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const auto* end = latencyBounds.end();
    return static_cast<std::size_t>(std::lower_bound(latencyBounds.begin(), end, seconds) -
                                    latencyBounds.begin());
}

void addLatency(std::array<cell, latencyBounds.size() + 1>& buckets, cell& micros,
                std::chrono::nanoseconds elapsed) noexcept {
    buckets[bucketFor(elapsed)].bump();
    micros.add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
}

// Relaxed loads of two counters may see the later one's newer value first.
std::uint64_t inFlight(const cell& begun, const cell& ended) noexcept {
    const std::uint64_t b = begun.read();
    const std::uint64_t e = ended.read();
    // With 5 begun and 6 ended, a plain unsigned subtraction would wrap to a huge number; this
    // gives 0.
    return b > e ? b - e : 0;
}

}  // namespace

std::string_view labelOf(queryKind k) noexcept {
    return k == queryKind::tool ? "tool" : "question";
}

std::string_view labelOf(queryOutcome o) noexcept {
    switch (o) {
        case queryOutcome::ok:
            return "ok";
        case queryOutcome::error:
            return "error";
        case queryOutcome::toolError:
            return "tool_error";
    }
    return "";
}

std::string_view labelOf(mcpOutcome o) noexcept {
    switch (o) {
        case mcpOutcome::ok:
            return "ok";
        case mcpOutcome::transport:
            return "transport";
        case mcpOutcome::rpc:
            return "rpc";
        case mcpOutcome::parse:
            return "parse";
    }
    return "";
}

std::string_view labelOf(mcpMethod m) noexcept {
    switch (m) {
        case mcpMethod::initialize:
            return "initialize";
        case mcpMethod::initialized:
            return "notifications/initialized";
        case mcpMethod::toolsCall:
            return "tools/call";
        case mcpMethod::toolsList:
            return "tools/list";
        case mcpMethod::ping:
            return "ping";
        case mcpMethod::other:
            return "other";
    }
    return "";
}

std::string_view labelOf(cancelReason r) noexcept {
    switch (r) {
        case cancelReason::timeout:
            return "timeout";
        case cancelReason::callerLeft:
            return "caller_left";
    }
    return "";
}

mcpMethod methodOf(std::string_view method) noexcept {
    // Compared through labelOf, so each name is written in one place. The match is exact,
    // including case.
    for (auto m : {mcpMethod::toolsCall, mcpMethod::ping, mcpMethod::toolsList,
                   mcpMethod::initialize, mcpMethod::initialized})
        if (method == labelOf(m)) return m;
    return mcpMethod::other;
}

std::string_view labelOf(faceOutcome o) noexcept {
    switch (o) {
        case faceOutcome::ok:
            return "ok";
        case faceOutcome::error:
            return "error";
        case faceOutcome::failed:
            return "failed";
        case faceOutcome::refused:
            return "refused";
    }
    return "";
}

std::size_t faceMethodOf(std::string_view method) noexcept {
    const auto* found = std::find(faceMethods.begin(), faceMethods.end() - 1, method);
    return static_cast<std::size_t>(found - faceMethods.begin());
}

// Every kind is named, so that a new one is counted on purpose.
mcpOutcome outcomeOf(const base::error& failure) noexcept {
    switch (failure.kind()) {
        case base::errorKind::rpc:
            return mcpOutcome::rpc;
        case base::errorKind::parse:
            return mcpOutcome::parse;
        case base::errorKind::transport:
        case base::errorKind::timeout:
        case base::errorKind::protocol:
        case base::errorKind::config:
        case base::errorKind::request:
        case base::errorKind::system:
            return mcpOutcome::transport;
    }
    return mcpOutcome::transport;
}

void enable(std::size_t loops) {
    registry& r = theRegistry();
    std::lock_guard lock(r.mutex);
    // Later calls change nothing, even with another count: new blocks would leave the attached
    // threads' pointers dangling.
    if (r.blocks) return;
    r.blocks = std::make_unique<loopBlock[]>(loops);
    r.count = loops;
}

bool enabled() noexcept {
    registry& r = theRegistry();
    std::lock_guard lock(r.mutex);
    return r.count > 0;
}

void attachThisThread(std::size_t index) {
    registry& r = theRegistry();
    std::lock_guard lock(r.mutex);
    // An index past the end, or any index before enable(), detaches the thread, and it records
    // nothing.
    currentBlock = index < r.count ? &r.blocks[index] : nullptr;
}

std::uint8_t routeSlot(std::string_view path) {
    registry& r = theRegistry();
    std::lock_guard lock(r.mutex);
    // The search skips slot 0, so a path spelled "other" gets a slot of its own rather than the
    // shared one.
    const auto found = std::find(r.routes.begin() + 1, r.routes.end(), path);
    if (found != r.routes.end()) return static_cast<std::uint8_t>(found - r.routes.begin());
    // The limit of 8 includes "other", so seven paths get their own slot and the next new one
    // shares slot 0. This keeps slots within the httpRequests table.
    if (r.routes.size() == maxRoutes) return otherRoute;
    r.routes.emplace_back(path);
    return static_cast<std::uint8_t>(r.routes.size() - 1);
}

std::vector<std::string> routeNames() {
    registry& r = theRegistry();
    std::lock_guard lock(r.mutex);
    return r.routes;
}

void recordQuery(queryKind kind, queryOutcome outcome, std::chrono::nanoseconds elapsed) noexcept {
    loopBlock* b = currentBlock;
    if (b == nullptr) return;
    const auto k = static_cast<std::size_t>(kind);
    b->queries[k][static_cast<std::size_t>(outcome)].bump();
    addLatency(b->latencyBuckets[k], b->latencyMicros[k], elapsed);
    b->queriesFinished.bump();
}

void recordMCPExchange(mcpMethod method, mcpOutcome outcome) noexcept {
    if (loopBlock* b = currentBlock)
        b->mcpExchanges[static_cast<std::size_t>(method)][static_cast<std::size_t>(outcome)].bump();
}

void recordToolCall(std::uint8_t tool, queryOutcome outcome,
                    std::chrono::nanoseconds elapsed) noexcept {
    loopBlock* b = currentBlock;
    if (b == nullptr || tool >= toolSlots) return;
    b->toolCalls[tool][static_cast<std::size_t>(outcome)].bump();
    addLatency(b->toolLatencyBuckets[tool], b->toolLatencyMicros[tool], elapsed);
}

std::size_t setToolNames(const std::vector<std::string>& listed) {
    auto table = std::make_unique<toolTable>();
    std::size_t leftOut = 0;
    for (const std::string& name : listed) {
        if (name.empty() || name == otherToolName) continue;
        const auto at = std::lower_bound(
            table->sorted.begin(), table->sorted.end(), name,
            [](const auto& entry, const std::string& n) { return entry.first < n; });
        if (at != table->sorted.end() && at->first == name) continue;
        if (table->bySlot.size() == toolSlots) {
            ++leftOut;
            continue;
        }
        table->sorted.insert(at, {name, static_cast<std::uint8_t>(table->bySlot.size())});
        table->bySlot.push_back(name);
    }
    registry& r = theRegistry();
    std::lock_guard lock(r.mutex);
    currentTools.store(table.get(), std::memory_order_release);
    r.toolTables.push_back(std::move(table));
    return leftOut;
}

std::uint8_t toolSlot(std::string_view name) noexcept {
    const toolTable* table = currentTools.load(std::memory_order_acquire);
    if (table == nullptr) return otherTool;
    const auto at = std::lower_bound(
        table->sorted.begin(), table->sorted.end(), name,
        [](const auto& entry, std::string_view n) { return std::string_view(entry.first) < n; });
    return at != table->sorted.end() && at->first == name ? at->second : otherTool;
}

std::vector<std::string> toolNames() {
    const toolTable* table = currentTools.load(std::memory_order_acquire);
    return table == nullptr ? std::vector<std::string>{std::string(otherToolName)} : table->bySlot;
}

void recordSessionReopen() noexcept {
    if (loopBlock* b = currentBlock) b->sessionReopens.bump();
}

void recordMCPCancelled(cancelReason why) noexcept {
    if (loopBlock* b = currentBlock) b->mcpCancelled[static_cast<std::size_t>(why)].bump();
}

void showFace() noexcept {
    faceShown.store(true, std::memory_order_relaxed);
}

void recordFaceRequest(std::size_t method, faceOutcome outcome) noexcept {
    if (loopBlock* b = currentBlock)
        b->faceRequests[method][static_cast<std::size_t>(outcome)].bump();
}

void recordFaceSession(bool opened) noexcept {
    if (loopBlock* b = currentBlock) (opened ? b->faceSessionsOpened : b->faceSessionsEnded).bump();
}

void recordFaceStream(bool opened) noexcept {
    if (loopBlock* b = currentBlock) (opened ? b->faceStreamsOpened : b->faceStreamsEnded).bump();
}

totals snapshot() {
    registry& r = theRegistry();
    std::lock_guard lock(r.mutex);
    totals t;
    t.httpRequests.assign(r.routes.size(), {});
    t.toolCalls.assign(toolSlots, {});
    t.toolLatencyBuckets.assign(toolSlots, {});
    t.toolLatencyMicros.assign(toolSlots, 0);
    t.faceShown = faceShown.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < r.count; ++i) {
        const loopBlock& b = r.blocks[i];
        for (std::size_t route = 0; route < r.routes.size(); ++route)
            for (std::size_t s = 0; s < statusCodes; ++s)
                t.httpRequests[route][s] += b.httpRequests[route][s].read();
        for (std::size_t k = 0; k < queryKinds; ++k) {
            for (std::size_t o = 0; o < queryOutcomes; ++o)
                t.queries[k][o] += b.queries[k][o].read();
            for (std::size_t j = 0; j < latencyBounds.size() + 1; ++j)
                t.latencyBuckets[k][j] += b.latencyBuckets[k][j].read();
            t.latencyMicros[k] += b.latencyMicros[k].read();
        }
        t.queriesInFlight += inFlight(b.queriesStarted, b.queriesFinished);
        for (std::size_t m = 0; m < mcpMethods; ++m)
            for (std::size_t o = 0; o < mcpOutcomes; ++o)
                t.mcpExchanges[m][o] += b.mcpExchanges[m][o].read();
        t.sessionReopens += b.sessionReopens.read();
        for (std::size_t why = 0; why < cancelReasons; ++why)
            t.mcpCancelled[why] += b.mcpCancelled[why].read();
        t.openConnections += inFlight(b.connectionsOpened, b.connectionsClosed);
        for (std::size_t m = 0; m < faceMethods.size(); ++m)
            for (std::size_t o = 0; o < faceOutcomes; ++o)
                t.faceRequests[m][o] += b.faceRequests[m][o].read();
        t.faceSessions += inFlight(b.faceSessionsOpened, b.faceSessionsEnded);
        t.faceStreams += inFlight(b.faceStreamsOpened, b.faceStreamsEnded);
        for (std::size_t tool = 0; tool < toolSlots; ++tool) {
            for (std::size_t o = 0; o < queryOutcomes; ++o)
                t.toolCalls[tool][o] += b.toolCalls[tool][o].read();
            for (std::size_t j = 0; j < latencyBounds.size() + 1; ++j)
                t.toolLatencyBuckets[tool][j] += b.toolLatencyBuckets[tool][j].read();
            t.toolLatencyMicros[tool] += b.toolLatencyMicros[tool].read();
        }
    }
    return t;
}

}  // namespace tavrin::metrics
