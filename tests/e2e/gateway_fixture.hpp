// A fake MCP server plus the real gateway started against it, for the
// end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "tests/support/fake_mcp_server.hpp"
#include "tests/support/tavrin_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin::testing {

// How many event loops the gateway runs: one per CPU it may use.
enum class eventLoops { one, all };

class gatewayTest : public ::testing::Test {
  protected:
    // Starts the gateway; the fake's script may be set before.
    void startGateway(std::map<std::string, std::string> env = {}) {
        gateway = testing::startGateway(mcp.url(), std::move(env));
    }
    // Starts the gateway against url on one of the CPUs this test may use,
    // so with one connection pool, or on all of them.
    void startGatewayOn(eventLoops loops, const std::string& url,
                        std::map<std::string, std::string> env = {}) {
        cpu_set_t saved;
        ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
        cpu_set_t chosen = saved;
        if (loops == eventLoops::one) {
            CPU_ZERO(&chosen);
            for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &saved)) {
                    CPU_SET(cpu, &chosen);
                    break;
                }
            }
        }
        struct restore {
            cpu_set_t mask;
            ~restore() { sched_setaffinity(0, sizeof mask, &mask); }
        } restoreOnExit{saved};
        ASSERT_EQ(sched_setaffinity(0, sizeof chosen, &chosen), 0);
        gateway = testing::startGateway(url, std::move(env));
    }
    std::string query(std::string_view body) { return post(gateway.port, "/query", body); }
    // The envelopes of the default agent slug, with elapsed_ms 0.
    std::string success(std::string_view result) const {
        return R"({"agent_slug":"agent:tavrin","elapsed_ms":0,"mcp_url":")" + mcp.url() +
               R"(","result":)" + std::string(result) + "}\n";
    }
    static std::string failure(std::string_view errorJSON) {
        return R"({"agent_slug":"agent:tavrin","elapsed_ms":0,"error":)" + std::string(errorJSON) +
               "}\n";
    }
    // The bodies of the tool calls the fake received (the handshake left out).
    std::vector<std::string> toolCallBodies() const {
        std::vector<std::string> out;
        for (const auto& r : mcp.requests()) {
            if (r.jsonRPCMethod == "tools/call") out.push_back(r.body);
        }
        return out;
    }
    void TearDown() override {
        if (gateway.process) {
            gateway.process->signal(SIGTERM);
            EXPECT_EQ(gateway.process->wait(), 0) << gateway.process->errText();
        }
    }

    fakeMCPServer mcp;
    runningGateway gateway{0, nullptr};
};

// The same, for tests of signals, shutdown and many exchanges at once.
using gatewayConcurrency = gatewayTest;

// An answer with its Date value replaced by "-" and its elapsed_ms by 0,
// Content-Length following the shorter body.
inline std::string normalised(std::string_view answer) {
    static const std::regex elapsedRE("\"elapsed_ms\":[0-9]+");
    static const std::regex lengthRE("\r\nContent-Length: [0-9]+\r\n");
    const std::string head = withoutDate(answer.substr(0, answer.find("\r\n\r\n") + 4));
    const std::string body = std::regex_replace(bodyOf(answer), elapsedRE, "\"elapsed_ms\":0");
    return std::regex_replace(head, lengthRE,
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
           body;
}

// text as a log line writes it in a quoted value, for a text whose only
// byte to escape is the double quote.
inline std::string quotedInLog(std::string text) {
    for (std::size_t at = 0; (at = text.find('"', at)) != std::string::npos; at += 2)
        text.insert(at, "\\");
    return text;
}

// The exact answer bytes of a query envelope (Date and the minted request
// id normalised).
inline std::string jsonAnswer(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nX-Request-Id: -\r\nContent-Type: application/json\r\nDate: "
           "-\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The X-Request-Id line of a message sent for a query, whose id the gateway
// minted: 32 lower-case hex digits, taken from what the fake received.
inline std::string mintedIDLine(const receivedRequest& sent) {
    const std::string id = sent.header("X-Request-Id");
    EXPECT_EQ(id.size(), 32u) << sent.raw;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    return "X-Request-Id: " + id + "\r\n";
}

// The exact bytes of a request the gateway sends to the fake on port: the
// request line (without its CRLF), then its fixed headers, the session header
// unless sessionID is empty, the call's own lines (callLines: the request
// id, the trace) and a JSON body when there is one.
inline std::string gatewayRequest(std::string_view requestLine, unsigned short port,
                                  std::string_view sessionID, std::optional<std::string_view> body,
                                  std::string_view callLines = {}) {
    std::string out = std::string(requestLine) + "\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUser-Agent: tavrin/2.0\r\nAccept-Encoding: gzip\r\n";
    if (body) out += "Content-Type: application/json\r\n";
    out += "Accept: application/json, text/event-stream\r\n";
    if (!sessionID.empty()) out += "Mcp-Session-Id: " + std::string(sessionID) + "\r\n";
    out += callLines;
    if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    return out + "\r\n" + std::string(body.value_or(""));
}

// The exact notifications/cancelled POST the gateway sends the fake on port
// for call (a tools/call made for a query, on the fake's session), with
// reason.
inline std::string cancelledNotice(unsigned short port, std::string_view reason,
                                   const receivedRequest& call) {
    return gatewayRequest(
        "POST /mcp HTTP/1.1", port, fakeSessionID,
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":")" +
            std::string(reason) + R"(","requestId":)" + call.jsonRPCID + "}}",
        mintedIDLine(call));
}

}  // namespace tavrin::testing
