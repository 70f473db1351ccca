// A caller of /query that hangs up before its answer: the wait ends, the MCP
// server is told the call is cancelled, and its late answer is dropped; a
// request pipelined behind the call is no hang-up. The stdio case is in
// tests/stdio.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "tests/e2e/admin_fixture.hpp"
#include "tests/e2e/raw_client.hpp"
#include "tests/support/script_gate.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

const std::string leftSample = R"(tavrin_mcp_cancelled_total{reason="caller_left"} )";
const std::string timeoutSample = R"(tavrin_mcp_cancelled_total{reason="timeout"} )";
const std::string heldCall = R"({"tool":"held"})";

// Holds the tool "held" until the gate opens, then answers it as any other.
fakeMCPServer::script heldScript(scriptGate& gate) {
    return [&gate](const receivedRequest& req, fakeMCPConnection& c) {
        if (toolName(req) == "held") gate.hold();
        defaultScript(req, c);
    };
}

std::vector<receivedRequest> withMethod(const std::vector<receivedRequest>& all,
                                        std::string_view method) {
    std::vector<receivedRequest> out;
    for (const auto& r : all)
        if (r.jsonRPCMethod == method) out.push_back(r);
    return out;
}

// Everything the peer sends until it closes (or 10 s pass).
std::string readToClose(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Whether every byte sent on fd has been taken by the peer's kernel.
bool delivered(int fd) {
    for (int i = 0; i < 500; ++i) {
        int unsent = 0;
        if (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0) return true;
        ::poll(nullptr, 0, 10);
    }
    return false;
}

TEST_F(adminTest, aCallerThatHangsUpHasItsCallCancelledAtTheServer) {
    scriptGate held;
    mcp.setScript(heldScript(held));
    startWithAdmin();
    for (const auto& closing : {"close", "reset"}) {
        SCOPED_TRACE(closing);
        const std::size_t before = mcp.requestCount();
        const int fd = connectLoopback(gateway.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, postHead(heldCall.size()) + heldCall));
        ASSERT_TRUE(held.waitHeld(std::string_view(closing) == "close" ? 1 : 2));
        if (std::string_view(closing) == "reset") {
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(fd);
        // The call, then the notice, sent as soon as the caller is gone.
        ASSERT_TRUE(mcp.waitForRequests(before + 2, 10s));
        const auto sent = mcp.requests();
        const std::vector<receivedRequest> mine(sent.begin() + static_cast<long>(before),
                                                sent.end());
        const auto calls = withMethod(mine, "tools/call");
        const auto told = withMethod(mine, "notifications/cancelled");
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].raw, cancelledNotice(mcp.port(), "caller_left", calls[0]));
    }
    const std::string metrics = bodyOf(adminGet("/metrics"));
    EXPECT_TRUE(metrics.contains(leftSample + "2\n")) << metrics;
    EXPECT_TRUE(metrics.contains(timeoutSample + "0\n")) << metrics;
    // The late answers come and are dropped; the gateway serves on.
    held.open();
    EXPECT_EQ(normalised(query(R"({"tool":"echo"})")),
              jsonAnswer(success(R"({"arguments":{},"name":"echo"})")));
    EXPECT_EQ(withMethod(mcp.requests(), "tools/call").size(), 3u) << "no call is sent again";
}

TEST_F(adminTest, aRequestPipelinedBehindACallIsNoHangUp) {
    scriptGate held;
    mcp.setScript(heldScript(held));
    startWithAdmin();
    const int fd = connectLoopback(gateway.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, postHead(heldCall.size()) + heldCall));
    ASSERT_TRUE(held.waitHeld(1));
    // Arrives while the call waits, and is kept for after its answer.
    ASSERT_TRUE(sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(delivered(fd));
    held.open();
    static const std::regex elapsedRE("\"elapsed_ms\":[0-9]+");
    const std::string got = std::regex_replace(readToClose(fd), elapsedRE, "\"elapsed_ms\":0");
    ::close(fd);
    const std::string result = success(R"({"arguments":{},"name":"held"})");
    EXPECT_NE(got.find("\r\n\r\n" + result + "HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
    EXPECT_TRUE(withMethod(mcp.requests(), "notifications/cancelled").empty());
    EXPECT_TRUE(bodyOf(adminGet("/metrics")).contains(leftSample + "0\n"));
}

}  // namespace
}  // namespace tavrin::testing
