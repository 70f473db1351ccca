// The MCP answer reader: a body fed in any chunks gives the same record,
// failure, over-long flag and stop as the body fed in one piece, and, by the
// later revisions' stream rules, the same event id, retry and server
// requests, each within its bounds.
//
// Input layout: a control byte (bits 0-1 the Content-Type, bit 2 a long run
// of padding, bit 3 spaces or letters for it, bit 4 the later revisions'
// stream rules), the padding's length offset
// around the line bound, its insertion point, the number k of chunk sizes,
// k size bytes, then the body.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "mcp/answer_reader.hpp"
#include "tests/reference/json_raw_tree.hpp"

namespace {

using namespace tavrin;

// A small bound, so padding reaches it quickly.
constexpr std::size_t messageBound = 65535;

struct outcome {
    mcp::mcpJSONRPCResponse record;
    std::optional<std::string> failure;
    bool overlong = false;
    bool stopped = false;
    std::string lastEventID;
    bool refusedEventID = false;
    std::optional<std::chrono::milliseconds> retry;
    std::vector<std::string> requests;  // "id method"
};

bool operator==(const outcome& a, const outcome& b) {
    return a.record.Result == b.record.Result && a.record.Error == b.record.Error &&
           a.failure == b.failure && a.overlong == b.overlong && a.stopped == b.stopped &&
           a.lastEventID == b.lastEventID && a.refusedEventID == b.refusedEventID &&
           a.retry == b.retry && a.requests == b.requests;
}

http::responseHead headFor(unsigned choice) {
    http::responseHead head;
    head.status = 200;
    switch (choice) {
        case 0:
            head.headers.push_back({"Content-Type", "text/event-stream"});
            break;
        case 1:
            head.headers.push_back({"Content-Type", "application/json"});
            break;
        case 2:
            head.headers.push_back({"content-type", " Application/JSON ; charset=utf-8"});
            break;
        default:
            break;  // no Content-Type at all
    }
    return head;
}

// A size byte: 1 to 240 bytes, or whole multiples of 4 KiB; 0 feeds an empty chunk.
std::size_t chunkSize(std::uint8_t b) {
    if (b <= 240) return b;
    return static_cast<std::size_t>(b - 240) * 4096;
}

// Feeds the body as the HTTP client does: chunks until the reader stops it,
// and finish() only when it did not.
outcome feed(const http::responseHead& head, mcp::streamRules rules, std::string_view body,
             const std::vector<std::uint8_t>& sizes) {
    outcome out;
    mcp::answerReader reader(out.record, 3, messageBound, rules);
    reader.onHead(head);
    const bool anyProgress =
        std::any_of(sizes.begin(), sizes.end(), [](std::uint8_t b) { return chunkSize(b) > 0; });
    std::size_t next = 0;
    while (!body.empty()) {
        std::size_t n = body.size();
        if (anyProgress) n = std::min(n, chunkSize(sizes[next++ % sizes.size()]));
        // A copy, so the reader cannot keep a view into the caller's buffer.
        const std::string chunk(body.substr(0, n));
        body.remove_prefix(n);
        const bool more = reader.onBody(chunk);
        for (const mcp::serverRequest& r : reader.takeServerRequests())
            out.requests.push_back(r.id + " " + r.method);
        if (!more) {
            out.stopped = true;
            break;
        }
    }
    if (!out.stopped) reader.finish();
    for (const mcp::serverRequest& r : reader.takeServerRequests())
        out.requests.push_back(r.id + " " + r.method);
    out.lastEventID = reader.lastEventID();
    out.refusedEventID = reader.refusedEventID();
    out.retry = reader.retry();
    if (reader.failure()) out.failure = reader.failure()->message();
    out.overlong = reader.overlong();
    FUZZ_CHECK(reader.decodedAny() == (!out.record.Result.empty() || !out.record.Error.empty()));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t control = data[0];
    const std::size_t padOffset = data[1];
    const std::size_t padAt = data[2];
    const std::size_t count = data[3] % 16;
    if (size < 4 + count) return 0;
    const std::vector<std::uint8_t> sizes(data + 4, data + 4 + count);
    std::string body(reinterpret_cast<const char*>(data) + 4 + count, size - 4 - count);
    if (control & 4) {
        const std::size_t padLength = messageBound - 128 + padOffset;
        body.insert(std::min(padAt, body.size()), padLength, control & 8 ? 'x' : ' ');
    }
    const http::responseHead head = headFor(control & 3);
    const mcp::streamRules rules =
        control & 16 ? mcp::streamRules::resumable : mcp::streamRules::classic;

    const outcome whole = feed(head, rules, body, {});
    const outcome chunked = feed(head, rules, body, sizes);
    FUZZ_CHECK(whole == chunked);

    // What goes back to the server is bounded and fit for a header.
    FUZZ_CHECK(whole.lastEventID.size() <= mcp::maxEchoedBytes);
    for (const char c : whole.lastEventID)
        FUZZ_CHECK(c >= 0x21 && c <= 0x7E);
    FUZZ_CHECK(!(whole.refusedEventID && !whole.lastEventID.empty()));
    if (whole.retry)
        FUZZ_CHECK(*whole.retry >= std::chrono::milliseconds(0) && *whole.retry <= mcp::maxRetry);
    for (const std::string& r : whole.requests)
        FUZZ_CHECK(r.find(' ') <= mcp::maxEchoedBytes);
    // The classic rules keep no event id; the server's requests they do
    // collect, to be answered.
    if (rules == mcp::streamRules::classic) FUZZ_CHECK(whole.lastEventID.empty());

    // What was kept is the raw text of one JSON value.
    if (!whole.record.Result.empty()) FUZZ_CHECK(json::parseRaw(whole.record.Result));
    if (!whole.record.Error.empty()) FUZZ_CHECK(json::parseRaw(whole.record.Error));
    FUZZ_CHECK(!(whole.failure && whole.overlong));
    if (whole.failure) FUZZ_CHECK(whole.failure->starts_with("parse response: "));
    return 0;
}
