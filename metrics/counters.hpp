// The gateway's operational counters: HTTP requests, queries, MCP exchanges,
// tool calls by tool, session re-opens and what is in flight. Off until enable(); then each event
// loop thread owns one block of counters (attachThisThread) and the record
// calls bump the calling thread's block. A thread with no block records
// nothing, so a gateway without metrics pays one thread-local load per call.
//
// Thread rules: enable, attachThisThread's set-up and routeSlot run at
// start-up, before serving. The record calls run on loop threads and touch
// only their own block: each counter is a relaxed atomic that only its owner
// writes (a load and a store, never a read-modify-write) and each block sits
// on its own cache lines, so recording takes no lock and shares no line.
// snapshot() may run on any thread at any time: it sums every block with
// relaxed loads, which on the hot path's side cost nothing more than plain
// integers would. The tool names (setToolNames, at start-up) are an
// immutable table published through one atomic pointer: toolSlot reads it
// without a lock on any thread; a table replaced is kept, so a reader never
// sees one freed (but the counts by slot would then go by the new names).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrin::metrics {

enum class queryKind : std::uint8_t { tool, question };
enum class queryOutcome : std::uint8_t { ok, error, toolError };
enum class mcpOutcome : std::uint8_t { ok, transport, rpc, parse };
// The JSON-RPC methods the gateway sends; anything else counts as other.
enum class mcpMethod : std::uint8_t { initialize, initialized, toolsCall, toolsList, ping, other };
// Why a call was cancelled at the MCP server.
enum class cancelReason : std::uint8_t { timeout, callerLeft };

// How a request to /mcp ended: answered with a result; with the server's
// JSON-RPC error; failed, tavrin not reaching the server or its session;
// refused by tavrin itself (a bad request, no such session, too many).
enum class faceOutcome : std::uint8_t { ok, error, failed, refused };
// The methods requests to /mcp are counted by; the last, "other", stands
// for every other one and for a message that names none.
inline constexpr std::array<std::string_view, 16> faceMethods{"initialize",
                                                              "ping",
                                                              "tools/list",
                                                              "tools/call",
                                                              "resources/list",
                                                              "resources/templates/list",
                                                              "resources/read",
                                                              "resources/subscribe",
                                                              "resources/unsubscribe",
                                                              "prompts/list",
                                                              "prompts/get",
                                                              "completion/complete",
                                                              "logging/setLevel",
                                                              "notifications/initialized",
                                                              "notifications/cancelled",
                                                              "other"};
inline constexpr std::size_t faceOutcomes = 4;

inline constexpr std::size_t queryKinds = 2;
inline constexpr std::size_t queryOutcomes = 3;
inline constexpr std::size_t mcpOutcomes = 4;
inline constexpr std::size_t mcpMethods = 6;
inline constexpr std::size_t cancelReasons = 2;
// Routes are told apart by slot; slot 0 stands for every path that has no
// route (404s, redirects to the clean path) and for routes beyond the table.
inline constexpr std::size_t maxRoutes = 8;
inline constexpr std::uint8_t otherRoute = 0;
// Status codes 100 to 599, one counter each.
inline constexpr unsigned firstStatus = 100;
inline constexpr std::size_t statusCodes = 500;
// Upper bounds of the query latency histogram, in seconds; the MCP exchange
// limit of 30 seconds closes the range.
inline constexpr std::array<double, 12> latencyBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,   0.25,   0.5,   1,    5,     30};
// Tools are told apart by slot, as routes are: slot 0 ("other") stands for
// every name not in the last listing, and for the names beyond the first
// maxTools of it, so that callers cannot grow the series.
inline constexpr std::size_t maxTools = 200;
inline constexpr std::size_t toolSlots = maxTools + 1;
inline constexpr std::uint8_t otherTool = 0;
inline constexpr std::string_view otherToolName = "other";

std::string_view labelOf(queryKind k) noexcept;
std::string_view labelOf(queryOutcome o) noexcept;
std::string_view labelOf(mcpOutcome o) noexcept;
std::string_view labelOf(mcpMethod m) noexcept;
std::string_view labelOf(cancelReason r) noexcept;
mcpMethod methodOf(std::string_view method) noexcept;
std::string_view labelOf(faceOutcome o) noexcept;
// The index in faceMethods counting method.
std::size_t faceMethodOf(std::string_view method) noexcept;
// How a failed MCP exchange counts, by the kind of its error alone: a
// JSON-RPC error, an answer that does not parse, or transport for the rest.
mcpOutcome outcomeOf(const base::error& failure) noexcept;

// A counter written by one thread only.
class cell {
  public:
    void bump() noexcept { value_.store(value_.load(std::memory_order_relaxed) + 1, order); }
    void add(std::uint64_t n) noexcept {
        value_.store(value_.load(std::memory_order_relaxed) + n, order);
    }
    std::uint64_t read() const noexcept { return value_.load(std::memory_order_relaxed); }

  private:
    static constexpr auto order = std::memory_order_relaxed;
    std::atomic<std::uint64_t> value_{0};
};

struct alignas(64) loopBlock {
    std::array<std::array<cell, statusCodes>, maxRoutes> httpRequests;
    std::array<std::array<cell, queryOutcomes>, queryKinds> queries;
    // Per kind: one counter per bound plus one above the last; not cumulative.
    std::array<std::array<cell, latencyBounds.size() + 1>, queryKinds> latencyBuckets;
    std::array<cell, queryKinds> latencyMicros;
    cell queriesStarted;
    cell queriesFinished;
    std::array<std::array<cell, mcpOutcomes>, mcpMethods> mcpExchanges;
    cell sessionReopens;
    std::array<cell, cancelReasons> mcpCancelled;
    cell connectionsOpened;
    cell connectionsClosed;
    // By tool slot: calls by outcome, and their latency as above.
    std::array<std::array<cell, queryOutcomes>, toolSlots> toolCalls;
    std::array<std::array<cell, latencyBounds.size() + 1>, toolSlots> toolLatencyBuckets;
    std::array<cell, toolSlots> toolLatencyMicros;
    std::array<std::array<cell, faceOutcomes>, faceMethods.size()> faceRequests;
    cell faceSessionsOpened;
    cell faceSessionsEnded;
    cell faceStreamsOpened;
    cell faceStreamsEnded;
};

// The calling thread's block, or nullptr.
extern constinit thread_local loopBlock* currentBlock;

// Creates one block per loop; recording starts on a thread once it attaches.
void enable(std::size_t loops);
bool enabled() noexcept;
// Makes block index the calling thread's own (call it on that loop's thread).
void attachThisThread(std::size_t index);

// The slot for a route's path, registering it on first use.
std::uint8_t routeSlot(std::string_view path);
// The registered route paths, by slot (slot 0 is "other").
std::vector<std::string> routeNames();

// Makes the tools listed the ones counted by name: the first maxTools
// distinct ones, empty names and "other" left out; returns how many distinct
// names were left out for the bound. Any thread; once, at start-up.
std::size_t setToolNames(const std::vector<std::string>& listed);
// The slot counting the tool name: its own, or otherTool. Lock-free.
std::uint8_t toolSlot(std::string_view name) noexcept;
// The tool names by slot (slot 0 is "other").
std::vector<std::string> toolNames();

inline void recordHTTPRequest(std::uint8_t route, unsigned status) noexcept {
    loopBlock* b = currentBlock;
    if (b == nullptr || status < firstStatus || status >= firstStatus + statusCodes) return;
    b->httpRequests[route][status - firstStatus].bump();
}
inline void recordConnectionOpened() noexcept {
    if (loopBlock* b = currentBlock) b->connectionsOpened.bump();
}
inline void recordConnectionClosed() noexcept {
    if (loopBlock* b = currentBlock) b->connectionsClosed.bump();
}
inline void recordQueryStarted() noexcept {
    if (loopBlock* b = currentBlock) b->queriesStarted.bump();
}
// Ends a query begun with recordQueryStarted on the same thread.
void recordQuery(queryKind kind, queryOutcome outcome, std::chrono::nanoseconds elapsed) noexcept;
void recordMCPExchange(mcpMethod method, mcpOutcome outcome) noexcept;
// One call of the tool in slot tool that ended as outcome after elapsed.
void recordToolCall(std::uint8_t tool, queryOutcome outcome,
                    std::chrono::nanoseconds elapsed) noexcept;
// Called by the session re-opening each time it opens a new session.
void recordSessionReopen() noexcept;
// Called by the MCP client each time it tells the server a call is cancelled.
void recordMCPCancelled(cancelReason why) noexcept;
// The /mcp series are shown from now on (with TAVRIN_MCP_FACE only).
void showFace() noexcept;
// One request to /mcp, its method an index in faceMethods.
void recordFaceRequest(std::size_t method, faceOutcome outcome) noexcept;
// A session of /mcp opened, or ended, on the calling loop.
void recordFaceSession(bool opened) noexcept;
// A session's GET stream on /mcp opened, or ended, on the calling loop.
void recordFaceStream(bool opened) noexcept;

// Everything summed over the blocks.
struct totals {
    std::vector<std::array<std::uint64_t, statusCodes>> httpRequests;  // by route slot
    std::array<std::array<std::uint64_t, queryOutcomes>, queryKinds> queries{};
    std::array<std::array<std::uint64_t, latencyBounds.size() + 1>, queryKinds> latencyBuckets{};
    std::array<std::uint64_t, queryKinds> latencyMicros{};
    std::uint64_t queriesInFlight = 0;
    std::array<std::array<std::uint64_t, mcpOutcomes>, mcpMethods> mcpExchanges{};
    std::uint64_t sessionReopens = 0;
    std::array<std::uint64_t, cancelReasons> mcpCancelled{};
    std::uint64_t openConnections = 0;
    // By tool slot, as toolNames() names them.
    std::vector<std::array<std::uint64_t, queryOutcomes>> toolCalls;
    std::vector<std::array<std::uint64_t, latencyBounds.size() + 1>> toolLatencyBuckets;
    std::vector<std::uint64_t> toolLatencyMicros;
    std::array<std::array<std::uint64_t, faceOutcomes>, faceMethods.size()> faceRequests{};
    std::uint64_t faceSessions = 0;
    std::uint64_t faceStreams = 0;
    bool faceShown = false;
};
totals snapshot();

}  // namespace tavrin::metrics
