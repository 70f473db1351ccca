// The answer codec on its own: one table of answers, each fed whole, a
// byte at a time, and cut in two at every point, as the transport hands it
// bytes (what it does not take is given again with the next bytes). Every
// way of feeding must give the same heads, body, end and fault.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "http/client/answer_parser.hpp"
#include "tests/e2e/deflate.hpp"
#include "tests/http/client/test_support.hpp"

namespace tavrin::http::outbound {
namespace {

using namespace std::string_literals;

using tavrin::http::testing::chunked;
using tavrin::testing::gzip;

// Records what the parser hands on; an interim head's body is not wanted.
struct recorder final : answerEvents {
    std::vector<responseHead> heads;
    std::string body;
    std::size_t stopAfter = std::string::npos;  // onBody says stop past this many bytes

    bool onHead(responseHead& formed) override {
        heads.push_back(formed);
        return formed.status >= 200;
    }
    // Stopping takes effect at the byte it was asked for, however the body came.
    bool onBody(std::string_view bytes) override {
        body.append(bytes);
        if (body.size() <= stopAfter) return true;
        body.resize(stopAfter + 1);
        return false;
    }
};

// What the table's gzip bodies may inflate to.
constexpr std::size_t inflateBound = 100000;

struct fed {
    std::vector<responseHead> heads;
    std::string body;
    bool finished = false;
    answerFault fault = answerFault::none;
    bool keepAlive = false;
    std::chrono::seconds idleFor{};
    std::string after;  // bytes not taken once the answer ended
};

struct answerCase {
    const char* name;
    std::string bytes;
    bool closes = false;  // the peer closes after the bytes
    bool headRequest = false;
    // What must come of it.
    std::vector<unsigned> statuses = {};
    std::string body = {};
    answerFault fault = answerFault::none;
    bool keepAlive = true;
    std::string after = {};
    std::size_t stopAfter = std::string::npos;
};

// Feeds bytes cut at the given points, in ascending order.
fed feed(const answerCase& c, const std::vector<std::size_t>& cuts) {
    recorder events;
    events.stopAfter = c.stopAfter;
    responseHead formed;
    gzipInflater inflater;
    // Small, so that inflating goes round its loop.
    std::array<char, 64> room{};
    answerParser parser(events, formed, inflater, room, c.headRequest, inflateBound);
    std::string held;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(c.bytes.size());
    for (const std::size_t to : ends) {
        if (parser.finished()) {
            held.append(c.bytes, from, to - from);
        } else {
            held.append(c.bytes, from, to - from);
            held.erase(0, parser.put(held.data(), held.size()));
        }
        from = to;
    }
    if (!parser.finished() && c.closes) parser.putEOF();
    fed out;
    out.heads = std::move(events.heads);
    out.body = std::move(events.body);
    out.finished = parser.finished();
    out.fault = parser.fault();
    if (out.finished && out.fault == answerFault::none) {
        out.keepAlive = parser.keepAlive();
        out.idleFor = parser.idleFor();
        out.after = held;
    }
    return out;
}

const std::string lines = [] {
    std::string out;
    for (int i = 0; i < 40; ++i)
        out += "data: {\"line\":" + std::to_string(i) + "}\n";
    return out;
}();

std::vector<answerCase> cases() {
    const std::string te = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string big(40000, 'x');
    const std::string bomb = gzip(std::string(3 * inflateBound, '\0'));
    return {
        // Read as curl reads them, or refused at once with their cause named.
        {"bare LF line ends",
         "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
         false,
         false,
         {200},
         "ok"},
        {"bare LF among CRLF",
         "HTTP/1.1 200 OK\r\nX-A: 1\nContent-Length: 2\r\n\nok",
         false,
         false,
         {200},
         "ok"},
        {"bare LF after 100 Continue",
         "HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\nContent-Length: 2\n\nok",
         false,
         false,
         {100, 200},
         "ok"},
        {"101",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
         false,
         false,
         {},
         "",
         answerFault::switchingProtocols},
        {"status 099",
         "HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n",
         false,
         false,
         {},
         "",
         answerFault::badStatus},
        {"status 600",
         "HTTP/1.1 600 High\r\nContent-Length: 0\r\n\r\n",
         false,
         false,
         {},
         "",
         answerFault::badStatus},
        {"status of two digits",
         "HTTP/1.1 20 X\r\nContent-Length: 0\r\n\r\n",
         false,
         false,
         {},
         "",
         answerFault::badStatus},
        {"status of four digits",
         "HTTP/1.1 2000 X\r\nContent-Length: 0\r\n\r\n",
         false,
         false,
         {},
         "",
         answerFault::badStatus},
        {"gzip, chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         false,
         false,
         {},
         "",
         answerFault::badTransferCoding},
        {"identity",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nok",
         true,
         false,
         {},
         "",
         answerFault::badTransferCoding},
        {"chunked twice",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n",
         false,
         false,
         {},
         "",
         answerFault::badTransferCoding},
        {"Chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         false,
         false,
         {200},
         "ok"},
        {"chunk size not hexadecimal",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\nok\r\n0\r\n\r\n",
         false,
         false,
         {200},
         "ok",
         answerFault::badChunk},
        {"chunk size of 18 digits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\nffffffffffffffffff\r\nok\r\n0\r\n\r\n",
         false,
         false,
         {200},
         "",
         answerFault::badChunk},
        {"HTTP/0.9", "hello world\n", true, false, {}, "", answerFault::http09},

        // Chunked framing as curl reads it: size lines, the ends of chunk
        // data and trailers may end in a bare LF; a size line's rest up to
        // its LF is passed over. What curl refuses is refused at once.
        {"bare LF chunk lines",
         te + "5\nhello\n6\n world\n0\n\n",
         false,
         false,
         {200},
         "hello world"},
        {"bare LF head and chunk lines, bytes after",
         "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\nhello\n0\n\nnext",
         false,
         false,
         {200},
         "hello",
         answerFault::none,
         true,
         "next"},
        {"bare LF size lines, CR LF after the data",
         te + "5\nhello\r\n0\n\r\n",
         false,
         false,
         {200},
         "hello"},
        {"CR LF size lines, bare LF after the data",
         te + "5\r\nhello\n0\r\n\r\n",
         false,
         false,
         {200},
         "hello"},
        {"a size line's rest passed over",
         te + "5;name=\"v\"\nhello\n6 \x01junk\r\r\n world\r\r\n0;last\rX\n\n",
         false,
         false,
         {200},
         "hello world"},
        {"sizes of 16 digits",
         te + "000000000000000B\nhello world\n0000000000000000\n\n",
         false,
         false,
         {200},
         "hello world"},
        {"bare LF trailers",
         te + "5\nhello\n0\nX-A: 1\nX-B: 2\r\n  folded\n\tfolded\n:empty name\n\r\n",
         false,
         false,
         {200},
         "hello"},
        {"a trailer of 4,093 bytes",
         te + "5\nhello\n0\nX: " + std::string(4090, 't') + "\n\n",
         false,
         false,
         {200},
         "hello"},
        {"gzip in bare LF chunks",
         "HTTP/1.1 200 OK\nContent-Encoding: gzip\nTransfer-Encoding: chunked\n\n" +
             chunked(gzip(lines), 30, "\n") + "\n",
         false,
         false,
         {200},
         lines},
        {"a byte after the data",
         te + "5\nhelloX\n0\n\n",
         false,
         false,
         {200},
         "hello",
         answerFault::badChunk},
        {"a CR and a byte after the data",
         te + "5\nhello\rX\n0\n\n",
         false,
         false,
         {200},
         "hello",
         answerFault::badChunk},
        {"an empty size line",
         te + "\nhello\n0\n\n",
         false,
         false,
         {200},
         "",
         answerFault::badChunk},
        {"a size of 17 digits",
         te + "0000000000000000B\nhello world\n0\n\n",
         false,
         false,
         {200},
         "",
         answerFault::badChunk},
        {"a size past 2^63 - 1",
         te + "8000000000000000\nhello\n0\n\n",
         false,
         false,
         {200},
         "",
         answerFault::badChunk},
        {"a trailer's CR and a byte",
         te + "5\nhello\n0\nX-A: 1\rX\n\n",
         false,
         false,
         {200},
         "hello",
         answerFault::badChunk},
        {"the last line's CR and a byte",
         te + "5\nhello\n0\n\rX",
         false,
         false,
         {200},
         "hello",
         answerFault::badChunk},
        {"a trailer without a colon",
         te + "5\nhello\n0\nno colon\n\n",
         false,
         false,
         {200},
         "hello",
         answerFault::badChunk},
        {"a trailer with a NUL",
         te + "5\nhello\n0\nX-A: a\0b\n\n"s,
         false,
         false,
         {200},
         "hello",
         answerFault::badChunk},
        {"a trailer of 4,094 bytes",
         te + "5\nhello\n0\nX: " + std::string(4091, 't') + "\n\n",
         false,
         false,
         {200},
         "hello",
         answerFault::badChunk},
        {"a trailer past 4,094 bytes",
         te + "5\nhello\n0\nX: " + std::string(5000, 't'),
         false,
         false,
         {200},
         "hello",
         answerFault::badChunk},
        {"a length beside chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         false,
         false,
         {200},
         "hello"},
        {"chunked, then lengths, bare LF",
         "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\ncontent-length: 3\nContent-Length: "
         "4\n\n5\nhello\n0\n\n",
         false,
         false,
         {200},
         "hello"},
        {"a length beside gzip coding",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\nabc",
         false,
         false,
         {},
         "",
         answerFault::badTransferCoding},
        {"cut before the last line",
         te + "5\nhello\n0\nX-A: 1\n",
         true,
         false,
         {200},
         "hello",
         answerFault::cutShort},
        {"HTTP/0.9 in HTML",
         "<html><body>hi</body></html>",
         false,
         false,
         {},
         "",
         answerFault::http09},
        {"cut inside HTTP/", "HTT", true, false, {}, "", answerFault::cutShort},
        {"gzip bomb",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
         false,
         false,
         {200},
         std::string(inflateBound, '\0'),
         answerFault::inflatedTooLarge},

        {"Content-Length",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         false,
         false,
         {200},
         "hello"},
        {"chunked with a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("hello world", 5) +
             "X-Trailer: t\r\n\r\n",
         false,
         false,
         {200},
         "hello world"},
        {"gzip in chunks",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(gzip(lines), 30) + "\r\n",
         false,
         false,
         {200},
         lines},
        {"gzip with a length",
         "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nContent-Length: " +
             std::to_string(gzip(lines).size()) + "\r\n\r\n" + gzip(lines),
         false,
         false,
         {200},
         lines},
        {"ended by the close",
         "HTTP/1.1 200 OK\r\n\r\nread to the close",
         true,
         false,
         {200},
         "read to the close",
         answerFault::none,
         false},
        {"after 100 Continue",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false,
         false,
         {100, 200},
         "ok"},
        {"two interim heads",
         "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 "
         "Created\r\nContent-Length: 0\r\n\r\n",
         false,
         false,
         {103, 100, 201},
         ""},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, false, {204}, ""},
        {"304 with a length",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
         false,
         false,
         {304},
         ""},
        {"HEAD with a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
         false,
         true,
         {200},
         ""},
        {"bytes after the answer",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokstray",
         false,
         false,
         {200},
         "ok",
         answerFault::none,
         true,
         "stray"},
        {"Connection: close",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
         false,
         false,
         {200},
         "ok",
         answerFault::none,
         false},
        {"HTTP/1.0",
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false,
         false,
         {200},
         "ok",
         answerFault::none,
         false},
        {"control bytes in a value",
         std::string("HTTP/1.1 200 OK\r\nX-Odd: a\x01"
                     "b\rc\x7f\r\nContent-Length: 0\r\n\r\n"),
         false,
         false,
         {200},
         ""},
        {"overlong head",
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n",
         false,
         false,
         {},
         "",
         answerFault::headTooLarge},
        {"interim heads count toward the bound",
         "HTTP/1.1 100 Continue\r\nX-Big: " + big + "\r\n\r\nHTTP/1.1 200 OK\r\nX-Big: " + big +
             "\r\nContent-Length: 0\r\n\r\n",
         false,
         false,
         {100},
         "",
         answerFault::headTooLarge},
        {"cut inside the head",
         "HTTP/1.1 200 OK\r\nContent-Le",
         true,
         false,
         {},
         "",
         answerFault::cutShort},
        {"cut inside the body",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhel",
         true,
         false,
         {200},
         "hel",
         answerFault::cutShort},
        {"cut inside a chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe",
         true,
         false,
         {200},
         "he",
         answerFault::cutShort},
        {"not gzip",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 7\r\n\r\nnotgzip",
         false,
         false,
         {200},
         "",
         answerFault::badCoding},
        {"stopped by the receiver",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("hello world", 3) +
             "\r\n",
         false,
         false,
         {200},
         "hello",
         answerFault::stopped,
         true,
         {},
         4},
    };
}

std::string describe(const fed& f) {
    std::string out = "heads";
    for (const auto& h : f.heads)
        out += " " + std::to_string(h.status);
    out += "; body \"" + f.body + "\"; finished " + std::to_string(f.finished) + "; fault " +
           std::to_string(static_cast<int>(f.fault)) + "; keepAlive " +
           std::to_string(f.keepAlive) + "; after \"" + f.after + "\"";
    return out;
}

bool same(const fed& a, const fed& b) {
    if (a.heads.size() != b.heads.size()) return false;
    for (std::size_t i = 0; i < a.heads.size(); ++i) {
        if (a.heads[i].status != b.heads[i].status) return false;
        if (a.heads[i].headers.size() != b.heads[i].headers.size()) return false;
        for (std::size_t k = 0; k < a.heads[i].headers.size(); ++k) {
            if (a.heads[i].headers[k].name != b.heads[i].headers[k].name ||
                a.heads[i].headers[k].value != b.heads[i].headers[k].value)
                return false;
        }
    }
    return a.body == b.body && a.finished == b.finished && a.fault == b.fault &&
           a.keepAlive == b.keepAlive && a.idleFor == b.idleFor && a.after == b.after;
}

TEST(answerParser, readsEveryAnswerAlikeHoweverItIsCut) {
    for (const answerCase& c : cases()) {
        SCOPED_TRACE(c.name);
        const fed whole = feed(c, {});
        std::vector<unsigned> statuses;
        for (const auto& h : whole.heads)
            statuses.push_back(h.status);
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(whole.body, c.body);
        EXPECT_EQ(whole.fault, c.fault);
        EXPECT_TRUE(whole.finished || c.fault != answerFault::none) << describe(whole);
        EXPECT_EQ(whole.keepAlive, c.fault == answerFault::none && c.keepAlive);
        EXPECT_EQ(whole.after, c.after);

        // A head is scanned afresh as each piece comes, so the long ones
        // are cut in pieces of 61 bytes and at every 61st point.
        const std::size_t step = c.bytes.size() > 4096 ? 61 : 1;
        std::vector<std::size_t> pieces;
        for (std::size_t i = step; i < c.bytes.size(); i += step)
            pieces.push_back(i);
        const fed piecewise = feed(c, pieces);
        EXPECT_TRUE(same(piecewise, whole)) << "in pieces: " << describe(piecewise);
        for (std::size_t cut = 1; cut < c.bytes.size(); cut += step) {
            const fed two = feed(c, {cut});
            if (!same(two, whole)) {
                ADD_FAILURE() << "cut at " << cut << ": " << describe(two)
                              << "\nwhole: " << describe(whole);
                break;
            }
        }
    }
}

// What the heads carry: fields as sent, control bytes a value cannot hold
// read as 0x80, trailers left out, and the idle bound from Keep-Alive.
TEST(answerParser, formsHeadsAsTheyAreSent) {
    answerCase c{"", std::string("HTTP/1.1 200 OK\r\nX-Odd: a\x01"
                                 "b\rc\x7f\r\nKeep-Alive: timeout=5, max=9\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: t\r\n\r\n")};
    const fed f = feed(c, {});
    ASSERT_EQ(f.heads.size(), 1u);
    ASSERT_EQ(f.heads[0].headers.size(), 3u);
    EXPECT_EQ(f.heads[0].headers[0].name, "X-Odd");
    EXPECT_EQ(f.heads[0].headers[0].value,
              "a\x80"
              "b\x80"
              "c\x80");
    EXPECT_EQ(f.heads[0].headers[1].value, "timeout=5, max=9");
    EXPECT_EQ(f.idleFor, std::chrono::seconds(4));
    EXPECT_TRUE(f.finished);
}

// Two answers read turn about into one place where heads form, as the
// transport's exchanges on one loop do: a head forms there only once it is
// whole and is handed on at once, so neither sees anything of the other's.
TEST(answerParser, headsCutInsideALineKeepApartInOnePlace) {
    responseHead shared;
    gzipInflater inflaters[2];
    std::array<char, 64> room{};
    recorder events[2];
    std::optional<answerParser> parsers[2];
    parsers[0].emplace(events[0], shared, inflaters[0], room, false, inflateBound);
    parsers[1].emplace(events[1], shared, inflaters[1], room, false, inflateBound);
    const std::vector<std::pair<std::size_t, std::string>> turns = {
        {0, "HTTP/1.1 200 OK\r\nX-Who: one\r\nX-One-On"},
        {1, "HTTP/1.1 201 Created\r\nX-Who: two\r\nX-Tw"},
        {0, "ly: 1\r\nContent-Length: 3\r\n\r\none"},
        {1, "o-Only: 2\r\nContent-Length: 3\r\n\r\ntwo"},
    };
    std::string held[2];
    for (const auto& [who, piece] : turns) {
        held[who] += piece;
        held[who].erase(0, parsers[who]->put(held[who].data(), held[who].size()));
    }
    const std::vector<std::vector<std::pair<std::string, std::string>>> want = {
        {{"X-Who", "one"}, {"X-One-Only", "1"}, {"Content-Length", "3"}},
        {{"X-Who", "two"}, {"X-Two-Only", "2"}, {"Content-Length", "3"}},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(parsers[i]->finished());
        ASSERT_EQ(events[i].heads.size(), 1u);
        EXPECT_EQ(events[i].heads[0].status, i == 0 ? 200u : 201u);
        std::vector<std::pair<std::string, std::string>> got;
        for (const header& h : events[i].heads[0].headers)
            got.emplace_back(h.name, h.value);
        EXPECT_EQ(got, want[i]);
        EXPECT_EQ(events[i].body, i == 0 ? "one" : "two");
    }
}

TEST(answerParser, idleBoundFollowsTheKeepAliveHint) {
    const std::vector<std::pair<std::string, long>> hints = {
        {"", 4},
        {"timeout=5", 4},
        {"timeout=5, max=100", 4},
        {"max=3, Timeout = 10", 9},
        {"timeout=\"3\"", 2},
        {"timeout=1", 0},
        {"timeout=0", 0},
        {"timeout=x", 4},
        {"timeout=", 4},
        {"timeout=99999999999", 4},
    };
    for (const auto& [hint, seconds] : hints) {
        EXPECT_EQ(idleReuseBound(hint).count(), seconds) << hint;
    }
}

}  // namespace
}  // namespace tavrin::http::outbound
