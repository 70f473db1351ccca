// Exchanges against the scripted server: the bytes on the wire, the answer's
// head and body, gzip, connection reuse, failures and concurrency.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>

#include "tests/http/client/test_support.hpp"
#include "tests/http/descriptor_shortage.hpp"
#include "tests/support/fake_mcp_server.hpp"

namespace tavrin::http::testing {
namespace {

using namespace std::string_literals;

// Serves every request on the connection with the same bytes.
fakeMCPServer::connectionScript answerEach(std::string response) {
    return [response](fakeMCPConnection& c) {
        while (c.readRequest())
            c.write(response);
    };
}

std::string gzipped(std::string_view plain) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, plain.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

class httpClientExchange : public transportTest {};
TAVRIN_OVER_BOTH_TRANSPORTS(httpClientExchange);
class httpClientConcurrency : public transportTest {};
TAVRIN_OVER_BOTH_TRANSPORTS(httpClientConcurrency);

std::string eventLines(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += "data: {\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"result\":{}}\n";
    }
    return out;
}

// HOST stands for 127.0.0.1 and the server's port.
TEST_P(httpClientExchange, sendsTheRequestExactly) {
    const struct {
        const char* name;
        const char* userinfo;  // put into the URL
        const char* path;
        bool mcp;  // with the MCP client's headers and body; else none of either
        const char* wire;
    } cases[] = {
        {"the caller's headers in order", "", "/mcp", true,
         "POST /mcp HTTP/1.1\r\nHost: HOST\r\nUser-Agent: tavrin/2.0\r\nAccept-Encoding: gzip\r\n"
         "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
         "Mcp-Session-Id: session-1\r\nContent-Length: 21\r\n\r\n{\"id\":1,\"method\":\"x\"}"},
        {"no defaults for headers the caller left out", "", "/plain", false,
         "POST /plain HTTP/1.1\r\nHost: HOST\r\nUser-Agent: tavrin/2.0\r\n"
         "Accept-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"},
        // Percent-decoded user and password; the fragment and dot segments stay out.
        {"the URL's credentials", "us%40er:p%3Ass@", "/e/./x/../a?q=1#frag", true,
         "POST /e/a?q=1 HTTP/1.1\r\nHost: HOST\r\nAuthorization: Basic dXNAZXI6cDpzcw==\r\n"
         "User-Agent: tavrin/2.0\r\nAccept-Encoding: gzip\r\n"
         "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
         "Mcp-Session-Id: session-1\r\nContent-Length: 21\r\n\r\n{\"id\":1,\"method\":\"x\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakeMCPServer server(answerEach(answer("ok")));
        std::string target = url(server, c.path);
        target.insert(std::string_view("http://").size(), c.userinfo);
        clientRequest req = mcpRequest(target, R"({"id":1,"method":"x"})");
        if (!c.mcp) {
            req.headers.clear();
            req.body.clear();
        }
        recordingSink sink;
        const auto res = exchange(req, sink);
        ASSERT_TRUE(res) << res.error().message();
        std::string want = c.wire;
        want.replace(want.find("HOST"), 4, "127.0.0.1:" + std::to_string(server.port()));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].raw, want);
    }
}

TEST_P(httpClientExchange, givesTheFinalHeadOnceBeforeTheBody) {
    fakeMCPServer server(
        answerEach("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                   "HTTP/1.1 404 Not Found\r\n"
                   "X-Multi: first\r\n"
                   "mcp-session-id:   abc  \r\n"
                   "X-Multi: second\r\n"
                   "Content-Length: 5\r\n"
                   "\r\n"
                   "hello"));
    recordingSink sink;
    const auto res = exchange(mcpRequest(url(server, "/mcp")), sink);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(sink.heads, 1);
    EXPECT_FALSE(sink.bodyBeforeHead);
    EXPECT_EQ(sink.body, "hello");
    EXPECT_EQ(res->head.status, 404u);
    ASSERT_EQ(res->head.headers.size(), 4u);
    EXPECT_EQ(res->head.headers[0].name, "X-Multi");
    EXPECT_EQ(res->head.headers[1].name, "mcp-session-id");
    EXPECT_EQ(res->head.headers[1].value, "abc");
    ASSERT_NE(res->head.findHeader("MCP-SESSION-ID"), nullptr);
    EXPECT_EQ(*res->head.findHeader("Mcp-Session-Id"), "abc");
    EXPECT_EQ(*res->head.findHeader("x-multi"), "second");
    EXPECT_EQ(res->head.findHeader("Link"), nullptr);
    EXPECT_FALSE(res->stoppedBySink);
    EXPECT_FALSE(res->bodyError);
}

TEST_P(httpClientExchange, decodesAGzipAnswer) {
    const std::string plain = eventLines(5000);
    fakeMCPServer server(answerEach(
        answer(gzipped(plain), "Content-Encoding: gzip\r\nContent-Type: text/event-stream\r\n")));
    recordingSink sink;
    const auto res = exchange(mcpRequest(url(server, "/mcp")), sink);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(sink.body, plain);
    EXPECT_EQ(res->head.findHeader("Content-Encoding"), nullptr);
    EXPECT_EQ(*res->head.findHeader("Content-Type"), "text/event-stream");
}

struct answerForm {
    const char* name;
    const char* method;
    std::string answer;  // to the first request; later ones get "next"
    bool closeAfter;     // the server closes once it has written the answer
    unsigned status;
    std::string body;
};

TEST_P(httpClientExchange, readsEveryFormOfAnswer) {
    const std::string plain = eventLines(300);
    const answerForm forms[] = {
        {"chunked with a trailer", "POST",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("hello world", 5) +
             "X-Trailer: t\r\n\r\n",
         false, 200, "hello world"},
        {"gzip in chunks", "POST",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(gzipped(plain), 100) + "\r\n",
         false, 200, plain},
        {"ended by the close", "POST", "HTTP/1.1 200 OK\r\n\r\nread to the close", true, 200,
         "read to the close"},
        {"204", "POST", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
        {"304 with a length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
         false, 304, ""},
        {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, 200,
         ""},
        {"after 100 Continue", "POST", "HTTP/1.1 100 Continue\r\n\r\n" + answer("after"), false,
         200, "after"},
    };
    for (const answerForm& f : forms) {
        SCOPED_TRACE(f.name);
        std::atomic<int> accepted{0};
        fakeMCPServer server([&](fakeMCPConnection& c) {
            if (accepted++ == 0) {
                if (!c.readRequest()) return;
                c.write(f.answer);
                if (f.closeAfter) return;
            }
            while (c.readRequest())
                c.write(answer("next"));
        });
        auto first = mcpRequest(url(server, "/form"));
        first.method = f.method;
        if (first.method != "POST") first.body.clear();
        std::vector<recordingSink> sinks(2);
        const auto results = exchangeInTurn({first, mcpRequest(url(server, "/next"))}, sinks);
        ASSERT_TRUE(results[0]) << results[0].error().message();
        EXPECT_EQ(results[0]->head.status, f.status);
        EXPECT_TRUE(sinks[0].body == f.body) << sinks[0].body.size();
        EXPECT_FALSE(results[0]->bodyError);
        EXPECT_EQ(results[0]->head.findHeader("X-Trailer"), nullptr);
        ASSERT_TRUE(results[1]) << results[1].error().message();
        EXPECT_EQ(sinks[1].body, "next");
        EXPECT_EQ(server.acceptedConnections(), f.closeAfter ? 2 : 1);
    }
}

// A caller that takes the head from its sink gets back only the status; the
// sink sees every header of the final answer, after a redirect too, which
// is still followed.
TEST_P(httpClientExchange, returnsOnlyTheStatusWhenAskedTo) {
    const struct {
        const char* name;
        const char* target;
    } cases[] = {{"direct answer", "/end"}, {"after a redirect", "/start"}};
    fakeMCPServer server([](fakeMCPConnection& c) {
        while (auto request = c.readRequest()) {
            if (request->target == "/start") {
                c.write(answer("moved", "Location: /end\r\n", "HTTP/1.1 302 Found"));
            } else {
                c.write(answer("done", "X-Kept: yes\r\n", "HTTP/1.1 201 Created"));
            }
        }
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clientRequest req = mcpRequest(url(server, c.target));
        req.keep = answerHead::statusOnly;
        recordingSink sink;
        const auto res = exchange(std::move(req), sink);
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->head.status, 201u);
        EXPECT_TRUE(res->head.headers.empty());
        EXPECT_EQ(sink.heads, 1);
        EXPECT_EQ(sink.head.status, 201u);
        std::vector<std::pair<std::string, std::string>> seen;
        for (const header& h : sink.head.headers)
            seen.emplace_back(h.name, h.value);
        const std::vector<std::pair<std::string, std::string>> want = {{"Content-Length", "4"},
                                                                       {"X-Kept", "yes"}};
        EXPECT_EQ(seen, want);
        EXPECT_EQ(sink.body, "done");
    }
}

// Far more than the socket takes at once: the rest follows as it drains,
// byte for byte, and the connection then serves the next request.
TEST_P(httpClientExchange, sendsABodyLargerThanTheSocketTakesAtOnce) {
    std::string body(32 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    fakeMCPServer server(answerEach(answer("ok")));
    std::vector<recordingSink> sinks(2);
    const auto results = exchangeInTurn(
        {mcpRequest(url(server, "/big"), body), mcpRequest(url(server, "/next"))}, sinks);
    ASSERT_TRUE(results[0]) << results[0].error().message();
    EXPECT_EQ(sinks[0].body, "ok");
    ASSERT_TRUE(results[1]) << results[1].error().message();
    EXPECT_EQ(sinks[1].body, "ok");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string& sent = requests[0].raw;
    const std::size_t headEnd = sent.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string_view head(sent.data(), headEnd + 4);
    EXPECT_TRUE(head.starts_with("POST /big HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 33554432\r\n"), std::string_view::npos) << head;
    EXPECT_EQ(sent.size() - head.size(), body.size());
    EXPECT_TRUE(sent.compare(head.size(), std::string::npos, body) == 0);
    EXPECT_EQ(server.acceptedConnections(), 1);
}

// Far more than curl reads from a socket in one go, sent in one burst.
TEST_P(httpClientExchange, readsALargeBodySentAtOnce) {
    std::string plain = eventLines(60000);
    fakeMCPServer server(answerEach(answer(plain)));
    recordingSink sink;
    const auto res = exchange(mcpRequest(url(server, "/mcp")), sink);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(sink.body.size(), plain.size());
    EXPECT_TRUE(sink.body == plain);
    EXPECT_FALSE(res->bodyError);
}

TEST_P(httpClientExchange, reusesTheConnection) {
    fakeMCPServer server(answerEach(answer("ok")));
    std::vector<recordingSink> sinks(3);
    const auto results =
        exchangeInTurn({mcpRequest(url(server, "/a")), mcpRequest(url(server, "/b")),
                        mcpRequest(url(server, "/c"))},
                       sinks);
    for (const auto& res : results)
        ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.acceptedConnections(), 1);
}

TEST_P(httpClientConcurrency, completesManyExchangesAtOnce) {
    fakeMCPServer server([](fakeMCPConnection& c) {
        while (auto request = c.readRequest()) {
            c.write(answer(request->body));
        }
    });
    constexpr std::size_t count = 200;
    std::vector<clientRequest> requests;
    for (std::size_t i = 0; i < count; ++i) {
        requests.push_back(mcpRequest(url(server, "/mcp"), "request " + std::to_string(i)));
    }
    std::vector<recordingSink> sinks(count);
    const auto results = exchangeAll(std::move(requests), sinks);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().message();
        EXPECT_EQ(sinks[i].body, "request " + std::to_string(i));
    }
    EXPECT_EQ(server.requests().size(), count);
}

TEST_P(httpClientExchange, sinkStopsTheTransferAndTheConnectionIsDropped) {
    std::atomic<int> connections{0};
    fakeMCPServer server([&connections](fakeMCPConnection& c) {
        if (connections++ > 0) {
            while (c.readRequest())
                c.write(answer("ok"));
            return;
        }
        if (!c.readRequest()) return;
        // Promises far more than it sends and keeps the connection open.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
        c.waitForClose();
    });
    std::vector<recordingSink> sinks(2);
    sinks[0].stopAt = 1;
    const auto results =
        exchangeInTurn({mcpRequest(url(server, "/a")), mcpRequest(url(server, "/b"))}, sinks);
    ASSERT_TRUE(results[0]) << results[0].error().message();
    EXPECT_TRUE(results[0]->stoppedBySink);
    EXPECT_FALSE(results[0]->bodyError);
    EXPECT_FALSE(sinks[0].body.empty());
    ASSERT_TRUE(results[1]) << results[1].error().message();
    EXPECT_EQ(sinks[1].body, "ok");
    EXPECT_EQ(server.acceptedConnections(), 2);
}

TEST_P(httpClientExchange, reportsABodyCutShortAfterTheHead) {
    fakeMCPServer server([](fakeMCPConnection& c) {
        if (!c.readRequest()) return;
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    });
    recordingSink sink;
    const std::string target = url(server, "/mcp");
    const auto res = exchange(mcpRequest(target), sink);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->head.status, 200u);
    EXPECT_EQ(sink.body, "0123456789");
    ASSERT_TRUE(res->bodyError);
    EXPECT_EQ(res->bodyError->message(), "Post \"" + target + "\": unexpected EOF");
    EXPECT_EQ(res->bodyError->kind(), base::errorKind::transport);
}

TEST_P(httpClientExchange, theLimitCoversReadingTheBody) {
    fakeMCPServer server([](fakeMCPConnection& c) {
        if (!c.readRequest()) return;
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ndata: 1\n");
        c.waitForClose();
    });
    auto req = mcpRequest(url(server, "/mcp"));
    req.limit = std::chrono::milliseconds(300);
    recordingSink sink;
    const auto res = exchange(req, sink);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(sink.body, "data: 1\n");
    ASSERT_TRUE(res->bodyError);
    EXPECT_EQ(res->bodyError->message(),
              "Post \"" + req.url +
                  "\": context deadline exceeded (Client.Timeout or context cancellation while "
                  "reading body)");
    EXPECT_EQ(res->bodyError->kind(), base::errorKind::timeout);
}

TEST_P(httpClientExchange, failsWhenTheHeadersDoNotComeInTime) {
    fakeMCPServer server([](fakeMCPConnection& c) {
        if (c.readRequest()) c.waitForClose();
    });
    auto req = mcpRequest(url(server, "/mcp"));
    req.limit = std::chrono::milliseconds(300);
    recordingSink sink;
    const auto res = exchange(req, sink);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              "Post \"" + req.url +
                  "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    EXPECT_EQ(res.error().kind(), base::errorKind::timeout);
    EXPECT_EQ(sink.heads, 0);
}

// Exchanges one after another on one loop each end at their own limit: one
// that ends leaves its deadline's wait behind, and the next, whose limit
// comes later, must still be ended once that wait has gone off first.
TEST_P(httpClientExchange, exchangesInTurnEachEndAtTheirOwnLimit) {
    std::atomic<int> served{0};
    fakeMCPServer server([&served](fakeMCPConnection& c) {
        while (c.readRequest()) {
            if (served++ > 0) return c.waitForClose();
            c.write(answer("ok"));
        }
    });
    constexpr std::chrono::milliseconds limits[] = {std::chrono::milliseconds(200),
                                                    std::chrono::milliseconds(600),
                                                    std::chrono::milliseconds(300)};
    std::vector<clientRequest> requests;
    for (const auto limit : limits) {
        requests.push_back(mcpRequest(url(server, "/mcp")));
        requests.back().limit = limit;
    }
    std::vector<recordingSink> sinks(requests.size());
    const auto results = exchangeInTurn(std::move(requests), sinks);
    ASSERT_EQ(results.size(), 3u);
    ASSERT_TRUE(results[0]) << results[0].error().message();
    EXPECT_EQ(sinks[0].body, "ok");
    for (std::size_t i = 1; i < results.size(); ++i) {
        ASSERT_FALSE(results[i]) << "exchange " << i;
        EXPECT_EQ(results[i].error().kind(), base::errorKind::timeout) << "exchange " << i;
        EXPECT_EQ(sinks[i].heads, 0) << "exchange " << i;
    }
}

// Destroying a loop frees the exchanges waiting on it and closes their
// connections; sanitizer builds check that nothing is leaked or touched late.
TEST_P(httpClientExchange, aDestroyedLoopAbandonsItsExchanges) {
    std::atomic<int> closed{0};
    fakeMCPServer server([&closed](fakeMCPConnection& c) {
        if (!c.readRequest()) return;
        c.waitForClose();
        ++closed;
    });
    std::vector<recordingSink> sinks(3);
    std::vector<outcome> outs(3);
    {
        boost::asio::io_context ioc;
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            spawnExchange(ioc, mcpRequest(url(server, "/mcp")), sinks[i], outs[i]);
        }
        for (int i = 0; i < 400 && server.requests().size() < sinks.size(); ++i) {
            ioc.run_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(server.requests().size(), sinks.size());
    }
    for (const auto& out : outs)
        EXPECT_FALSE(out);
    for (int i = 0; i < 400 && closed < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(closed, 3);
}

// Answers the client does not read, refused at once, in the same words and
// as the answer's fault on both transports; and ones with bare LF line ends
// in heads and chunked framing, which both read. The server keeps each
// connection open, so nothing waits for its close.
TEST_P(httpClientExchange, readsOrRefusesOddAnswersAlike) {
    const std::string bomb = gzipped(std::string(1 << 20, '\0'));
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string badChunk =
        "failure when receiving data from the peer: illegal or missing hexadecimal sequence in "
        "chunked-encoding";
    const struct {
        const char* name;
        std::string answer;
        std::string headError;       // the exchange's failure, after "Post \"URL\": "
        std::string bodyError = {};  // else the body's failure, if any
        std::string body = {};
    } cases[] = {
        {"101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
         "unsupported protocol: 101 Switching Protocols, which was not asked for"},
        {"status 099", "HTTP/1.1 099 Low\r\nContent-Length: 2\r\n\r\nok",
         "unsupported protocol: unsupported response code in HTTP response"},
        {"status 600", "HTTP/1.1 600 High\r\nContent-Length: 2\r\n\r\nok",
         "unsupported protocol: unsupported response code in HTTP response"},
        {"status 1000", "HTTP/1.1 1000 X\r\nContent-Length: 2\r\n\r\nok",
         "unsupported protocol: unsupported response code in HTTP response"},
        {"gzip, chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         "unrecognized or bad HTTP Content or Transfer-Encoding: unsupported transfer coding "
         "\"gzip, chunked\""},
        {"HTTP/0.9", "hello world\n", "unsupported protocol: received HTTP/0.9 when not allowed"},
        {"chunk size not hexadecimal",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\nok\r\n", "",
         "failure when receiving data from the peer: illegal or missing hexadecimal sequence in "
         "chunked-encoding",
         "ok"},
        {"chunk size of 18 digits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nok\r\n", "",
         "failure when receiving data from the peer: illegal or missing hexadecimal sequence in "
         "chunked-encoding"},
        {"gzip bomb", answer(bomb, "Content-Encoding: gzip\r\n"), "",
         "inflated body longer than 100000 bytes", std::string(100000, '\0')},
        {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "", "", "ok"},
        // Chunked framing, as curl reads it.
        {"bare LF chunk lines", chunkedHead + "5\nhello\n6;x\n world\r\n0\n\n", "", "",
         "hello world"},
        {"bare LF head, chunk lines and trailers",
         "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5 \x01\r\nhello\r\r\n0\nX-A: 1\n "
         "folded\r\n\n",
         "", "", "hello"},
        {"a byte after chunk data", chunkedHead + "5\nhelloX\n0\n\n", "", badChunk, "hello"},
        {"a CR and a byte after a trailer", chunkedHead + "5\nhello\n0\nX-A: 1\rX\n\n", "",
         badChunk, "hello"},
        {"a chunk size of 17 digits", chunkedHead + "00000000000000005\nhello\n0\n\n", "",
         badChunk},
        {"a trailer without a colon", chunkedHead + "5\nhello\n0\nno colon\n\n", "", badChunk,
         "hello"},
        {"a trailer with a NUL", chunkedHead + "5\nhello\n0\nX: \0\n\n"s, "", badChunk, "hello"},
        {"a trailer of 4,093 bytes",
         chunkedHead + "5\nhello\n0\nX: " + std::string(4090, 't') + "\n\n", "", "", "hello"},
        {"a length beside chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "", "", "hello"},
        {"chunked, then a length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: "
         "3\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "", "", "hello"},
        {"a length beside gzip coding",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\nabc",
         "unrecognized or bad HTTP Content or Transfer-Encoding: unsupported transfer coding "
         "\"gzip\""},
        {"a trailer of 4,094 bytes",
         chunkedHead + "5\nhello\n0\nX: " + std::string(4091, 't') + "\n\n", "", badChunk, "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakeMCPServer server([&c](fakeMCPConnection& conn) {
            if (!conn.readRequest()) return;
            conn.write(c.answer);
            conn.waitForClose();
        });
        clientRequest req = mcpRequest(url(server, "/mcp"));
        req.maxInflatedBytes = 100000;
        recordingSink sink;
        const auto res = exchange(req, sink);
        // Each case is judged whatever the others did.
        if (!c.headError.empty()) {
            EXPECT_FALSE(res);
            if (res) continue;
            EXPECT_EQ(res.error().message(), "Post \"" + req.url + "\": " + c.headError);
            EXPECT_EQ(res.error().kind(), base::errorKind::protocol);
            continue;
        }
        if (!res) {
            ADD_FAILURE() << res.error().message();
            continue;
        }
        if (c.bodyError.empty()) {
            EXPECT_FALSE(res->bodyError) << res->bodyError->message();
        } else if (!res->bodyError) {
            ADD_FAILURE() << "no body error";
        } else {
            EXPECT_EQ(res->bodyError->message(), "Post \"" + req.url + "\": " + c.bodyError);
            EXPECT_EQ(res->bodyError->kind(), base::errorKind::protocol);
        }
        EXPECT_TRUE(sink.body == c.body) << sink.body.size();
    }
}

TEST_P(httpClientExchange, failsWhenTheServerClosesWithoutAnswer) {
    fakeMCPServer server([](fakeMCPConnection& c) { c.readRequest(); });
    recordingSink sink;
    const auto req = mcpRequest(url(server, "/mcp"));
    const auto res = exchange(req, sink);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              "Post \"" + req.url + "\": EOF (the request was sent; its outcome is unknown)");
    EXPECT_EQ(res.error().kind(), base::errorKind::transport);
}

TEST(httpClientFailure, failsWhenTheConnectionIsRefused) {
    const std::string port = std::to_string(unusedPort());
    for (const std::string host : {"127.0.0.1", "[::1]"}) {
        const std::string target = "http://" + host + ":" + port + "/mcp";
        recordingSink sink;
        const auto res = exchange(mcpRequest(target), sink);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message(), "Post \"" + target + "\": dial tcp " + host + ":" + port +
                                             ": connect: connection refused");
        EXPECT_EQ(res.error().kind(), base::errorKind::transport);
    }
}

// Through the proxy it is the proxy's address that no socket is left for.
TEST_P(httpClientExchange, namesTheSocketErrorWhenNoDescriptorIsLeft) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own memory probes need descriptors";
#endif
    const std::string port = std::to_string(unusedPort());
    const bool direct = GetParam() == transport::direct;
    const std::string target =
        "http://" + (direct ? "127.0.0.1" : std::string(relayedHost)) + ":" + port + "/mcp";
    const std::string cause = direct ? "dial tcp 127.0.0.1:" + port
                                     : "proxyconnect tcp: dial tcp 127.0.0.1:" +
                                           std::to_string(environmentProxy().port());
    boost::asio::io_context ioc;
    recordingSink sink;
    // A first exchange sets the loop's transport up while descriptors last.
    outcome first;
    spawnExchange(ioc, mcpRequest(target), sink, first);
    ioc.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(first);

    outcome second;
    {
        const descriptorShortage shortage;
        ioc.restart();
        spawnExchange(ioc, mcpRequest(target), sink, second);
        ioc.run_for(std::chrono::seconds(20));
    }
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().message(),
              "Post \"" + target + "\": " + cause + ": socket: too many open files");
}

TEST(httpClientFailure, boundsTheAnswersHead) {
    fakeMCPServer server(answerEach(answer("ok", "X-Long: " + std::string(70000, 'x') + "\r\n")));
    const std::string target = server.url("/mcp");
    recordingSink sink;
    const auto res = exchange(mcpRequest(target), sink);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              "Post \"" + target + "\": response head longer than 65536 bytes");
    EXPECT_EQ(sink.heads, 0);
}

TEST(httpClientFailure, rejectsUnusableURLsBeforeSending) {
    const struct {
        const char* url;
        const char* message;
    } cases[] = {
        {"127.0.0.1:8090/mcp",
         "parse \"127.0.0.1:8090/mcp\": first path segment in URL cannot contain colon"},
        {"http://bad host/", "parse \"http://bad host/\": invalid character \" \" in URL"},
        {"x://h/mcp", "Post \"x://h/mcp\": unsupported protocol scheme \"x\""},
        {"FTP://h/", "Post \"FTP://h/\": unsupported protocol scheme \"ftp\""},
        {"localhost:8090/mcp",
         "Post \"localhost:8090/mcp\": unsupported protocol scheme \"localhost\""},
        {"/mcp", "Post \"/mcp\": unsupported protocol scheme \"\""},
        {"http:///mcp", "Post \"http:///mcp\": http: no Host in request URL"},
    };
    for (const auto& c : cases) {
        recordingSink sink;
        const auto res = exchange(mcpRequest(c.url), sink);
        ASSERT_FALSE(res) << c.url;
        EXPECT_EQ(res.error().message(), c.message);
    }
}

TEST(httpClientFailure, namesTheMethodInErrors) {
    auto req = mcpRequest("x://h/");
    req.method = "GET";
    recordingSink sink;
    const auto res = exchange(req, sink);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "Get \"x://h/\": unsupported protocol scheme \"x\"");
}

}  // namespace
}  // namespace tavrin::http::testing
