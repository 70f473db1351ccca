// A fake MCP server plus the real gateway started against it, for the
// end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>

#include "tests/support/fake_mcp_server.hpp"
#include "tests/support/tavrin_process.hpp"

namespace tavrin::testing {

class gatewayTest : public ::testing::Test {
  protected:
    // Starts the gateway; the fake's script may be set before.
    void startGateway(std::map<std::string, std::string> env = {}) {
        gateway = testing::startGateway(mcp.url(), std::move(env));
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

// The exact answer bytes of a query envelope (Date normalised).
inline std::string jsonAnswer(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: -\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace tavrin::testing
