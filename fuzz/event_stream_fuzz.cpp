// The MCP answer reader by the event-stream rules of later protocol
// revisions: a data field's space optional, priming events, "id:" kept when
// it is visible ASCII of at most 1 KiB, "retry:" kept up to a minute, the
// server's requests collected (their ids at most 1 KiB), and a cut stream
// taken up again (restart) as the client resumes one. The streams, each fed whole or
// in chunks of any size, give the same record, failure, over-long flag,
// stop, event id, retry and server requests as a model of those rules
// written here line by line; what was kept is the raw text of one JSON value.
//
// Input layout: a control byte (bits 0-1 the first stream's Content-Type,
// bit 2 the later streams' labelled application/json, bits 3-5 the message
// bound, 32 << n bytes, bit 6 the notification, whose answer has no id),
// the number k of chunk sizes, k size bytes, then the streams' bodies, each
// ended by a 0xFF byte.
#include <algorithm>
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

// How often the client takes one exchange's stream up again.
constexpr std::size_t maxResumes = 10;

struct outcome {
    mcp::mcpJSONRPCResponse record;
    std::optional<std::string> failure;
    bool overlong = false;
    bool stopped = false;
    std::string lastEventID;
    std::optional<std::int64_t> retryMS;
    std::vector<std::string> requests;  // each request's id and method, joined by a space
    std::size_t streams = 0;            // read, the first included

    bool operator==(const outcome& o) const {
        return record.Result == o.record.Result && record.Error == o.record.Error &&
               failure == o.failure && overlong == o.overlong && stopped == o.stopped &&
               lastEventID == o.lastEventID && retryMS == o.retryMS && requests == o.requests &&
               streams == o.streams;
    }
};

struct stream {
    std::string_view body;
    bool json = false;
};

struct setting {
    std::vector<stream> streams;
    std::vector<std::size_t> sizes;  // chunk sizes; none: each body whole
    std::size_t bound = 0;
    std::optional<std::int64_t> requestID;
};

http::responseHead headFor(bool json, unsigned choice) {
    http::responseHead head;
    head.status = 200;
    if (json) {
        head.headers.push_back({"Content-Type", "application/json"});
    } else if (choice != 2) {
        head.headers.push_back({"Content-Type", "text/event-stream"});
    }
    return head;
}

// Whether the client takes the stream up again, as mcp/client.cpp decides.
bool resumes(const outcome& o, bool json) {
    return !o.stopped && !o.failure && o.record.Result.empty() && o.record.Error.empty() && !json &&
           !o.lastEventID.empty() && o.streams <= maxResumes;
}

// What the client decides a resumption by.
void noteState(const mcp::answerReader& reader, outcome& out) {
    out.lastEventID = reader.lastEventID();
    out.retryMS.reset();
    if (reader.retry()) out.retryMS = reader.retry()->count();
    out.failure.reset();
    if (reader.failure()) out.failure = reader.failure()->message();
    out.overlong = reader.overlong();
}

// The reader fed as the client feeds it, the server's requests taken after
// each piece.
outcome read(const setting& s, unsigned firstChoice) {
    outcome out;
    mcp::answerReader reader(out.record, s.requestID, s.bound, mcp::streamRules::resumable);
    std::size_t next = 0;
    for (std::size_t i = 0; i < s.streams.size(); ++i) {
        const stream& st = s.streams[i];
        if (i > 0) {
            if (!resumes(out, s.streams[i - 1].json)) break;
            reader.restart();
        }
        ++out.streams;
        reader.onHead(headFor(st.json, i == 0 ? firstChoice : 0));
        FUZZ_CHECK(reader.jsonBody() == st.json);
        std::string_view body = st.body;
        while (!body.empty() && !out.stopped) {
            std::size_t n = body.size();
            if (!s.sizes.empty()) n = std::min(n, s.sizes[next++ % s.sizes.size()]);
            // A copy, so the reader cannot keep a view into the caller's buffer.
            const std::string chunk(body.substr(0, n));
            body.remove_prefix(n);
            out.stopped = !reader.onBody(chunk);
            for (const mcp::serverRequest& r : reader.takeServerRequests())
                out.requests.push_back(r.id + " " + r.method);
        }
        noteState(reader, out);
        if (out.stopped) break;
    }
    if (!out.stopped) {
        reader.finish();
        for (const mcp::serverRequest& r : reader.takeServerRequests())
            out.requests.push_back(r.id + " " + r.method);
        noteState(reader, out);
    }
    FUZZ_CHECK(reader.decodedAny() == (!out.record.Result.empty() || !out.record.Error.empty()));
    return out;
}

// The model, from the rules as the reader's header states them.

bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// Whether every byte of v is visible ASCII, '!' to '~'.
bool visible(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

// A retry value: ASCII digits that make a signed 64-bit number of at most
// a minute; any other is ignored.
std::optional<std::int64_t> digitsValue(std::string_view v) {
    if (v.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        if (value > (INT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    if (value > mcp::maxRetry.count()) return std::nullopt;
    return value;
}

struct model {
    const setting& s;
    outcome out;

    // One message: a request of the server's (a method and an id not null)
    // is collected; anything else is decoded as a classic data line is.
    bool message(std::string_view text) {
        const auto tree = json::parseRaw(text);
        if (tree && tree->type == json::kind::object) {
            const json::rawMember* method = json::findMember(tree->members, "method");
            const json::rawMember* id = json::findMember(tree->members, "id");
            if (method != nullptr && id != nullptr && json::rawKind(id->raw) != json::kind::null) {
                // An id too long to echo is dropped with its request.
                if (id->raw.size() <= mcp::maxEchoedBytes)
                    out.requests.push_back(std::string(id->raw) + " " + std::string(method->raw));
                return true;
            }
        }
        const auto decoded = mcp::decodeInto(out.record, text, s.requestID);
        FUZZ_CHECK(decoded.has_value() ==
                   (tree && (tree->type == json::kind::object || tree->type == json::kind::null)));
        if (!decoded) out.failure = decoded.error().message();
        return decoded.has_value();
    }

    bool line(std::string_view l) {
        if (l.ends_with('\r')) l.remove_suffix(1);
        const std::size_t colon = l.find(':');
        if (colon == 0 || colon == std::string_view::npos) return true;
        const std::string_view name = l.substr(0, colon);
        std::string_view value = l.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
        if (name == "data") return blank(value) || message(value);
        // An id that could not go back in a header as it came leaves none.
        if (name == "id" && value.find('\0') == std::string_view::npos) {
            const bool kept =
                value.empty() || (value.size() <= mcp::maxEchoedBytes && visible(value));
            out.lastEventID = kept ? std::string(value) : std::string();
        }
        if (name == "retry") {
            if (const auto ms = digitsValue(value)) out.retryMS = *ms;
        }
        return true;
    }

    // One stream's body, and whether the reading goes on past it.
    bool body(const stream& st, bool last) {
        if (st.json) {
            if (st.body.size() > s.bound) {
                out.overlong = out.stopped = true;
                return false;
            }
            if (last && !blank(st.body)) message(st.body);
            return true;
        }
        std::string_view rest = st.body;
        for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
            const std::string_view l = rest.substr(0, nl);
            rest.remove_prefix(nl + 1);
            if (l.size() > s.bound) {
                out.overlong = out.stopped = true;
                return false;
            }
            if (!line(l)) {
                out.stopped = true;
                return false;
            }
        }
        if (rest.size() > s.bound) {
            out.overlong = out.stopped = true;
            return false;
        }
        // A cut stream's unfinished line is dropped when it is taken up again.
        if (last && !rest.empty()) line(rest);
        return true;
    }

    void run() {
        std::size_t taken = 0;
        while (taken < s.streams.size()) {
            if (taken > 0 && !resumes(out, s.streams[taken - 1].json)) break;
            ++out.streams;
            ++taken;
            // Whether this stream is the last the client reads is known only
            // after it: its unfinished line is read if no other follows.
            const stream& st = s.streams[taken - 1];
            outcome before = out;
            if (!body(st, false)) return;
            const bool another = taken < s.streams.size() && resumes(out, st.json);
            if (!another) {
                out = before;
                body(st, true);
                return;
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t control = data[0];
    const std::size_t k = data[1] % 16;
    if (size < 2 + k) return 0;
    setting s;
    for (std::size_t i = 0; i < k; ++i)
        s.sizes.push_back(data[2 + i]);
    // All zero sizes would feed nothing.
    if (std::all_of(s.sizes.begin(), s.sizes.end(), [](std::size_t n) { return n == 0; })) {
        s.sizes.clear();
    }
    s.bound = std::size_t{32} << ((control >> 3) & 7);
    if ((control & 64) == 0) s.requestID = 3;
    const unsigned firstChoice = control & 3;
    std::string_view bodies(reinterpret_cast<const char*>(data) + 2 + k, size - 2 - k);
    for (bool first = true; first || !bodies.empty(); first = false) {
        const std::size_t end = bodies.find('\xff');
        stream st;
        st.body = bodies.substr(0, end);
        st.json = first ? firstChoice == 1 : (control & 4) != 0;
        s.streams.push_back(st);
        bodies = end == std::string_view::npos ? std::string_view() : bodies.substr(end + 1);
    }

    setting wholeBodies = s;
    wholeBodies.sizes.clear();
    const outcome whole = read(wholeBodies, firstChoice);
    model m{s, {}};
    m.run();
    FUZZ_CHECK(whole == m.out);
    if (!s.sizes.empty()) FUZZ_CHECK(read(s, firstChoice) == whole);

    if (!whole.record.Result.empty()) FUZZ_CHECK(json::parseRaw(whole.record.Result));
    if (!whole.record.Error.empty()) FUZZ_CHECK(json::parseRaw(whole.record.Error));
    FUZZ_CHECK(!(whole.failure && whole.overlong));
    if (whole.failure) FUZZ_CHECK(whole.failure->starts_with("parse response: "));
    return 0;
}
