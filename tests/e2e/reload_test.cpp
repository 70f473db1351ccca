// SIGHUP re-reads the secret files while calls are in flight: a changed
// token is asked of the callers and sent to the MCP server from then on, a
// file gone or refused keeps the value in use and is logged, every call in
// flight is answered as it began, and the gateway goes on serving until a
// SIGTERM stops it as usual.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/gateway_fixture.hpp"
#include "tests/e2e/raw_client.hpp"
#include "tests/support/script_gate.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t inFlight = 200;

std::string call(std::string_view tool, std::string_view token) {
    const std::string body = R"({"tool":")" + std::string(tool) + R"("})";
    return "POST /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
           std::string(token) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

class reloadTest : public gatewayTest {
  protected:
    void SetUp() override {
        gatewayTest::SetUp();
        mcp.setScript([this](const receivedRequest& req, fakeMCPConnection& c) {
            if (req.jsonRPCMethod == "tools/call") {
                {
                    std::lock_guard lock(mutex_);
                    sent_.push_back(toolName(req) + " " + req.header("Authorization"));
                }
                if (toolName(req) == "held") held.hold();
            }
            defaultScript(req, c);
        });
        apiFile = dir.write("api-token", "api-one\n");
        mcpFile = dir.write("mcp-token", "mcp-one\n");
        startGateway({{"TAVRIN_API_TOKEN_FILE", apiFile}, {"TAVRIN_MCP_TOKEN_FILE", mcpFile}});
    }
    // The tools called and the Authorization each was sent with.
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Signals a reload and waits for its line; the lines it logged.
    std::vector<std::string> reload() {
        const std::size_t before = gateway.process->lines().size();
        gateway.process->signal(SIGHUP);
        // Until this reload's own line has come (waitForLine would find the
        // first reload's).
        for (int i = 0; i < 500; ++i) {
            const auto lines = gateway.process->lines();
            for (std::size_t n = before; n < lines.size(); ++n) {
                if (lines[n].find("tavrin: reloaded") != std::string::npos)
                    return {lines.begin() + static_cast<std::ptrdiff_t>(before),
                            lines.begin() + static_cast<std::ptrdiff_t>(n) + 1};
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no reload line";
        return {};
    }
    std::string answerTo(std::string_view tool, std::string_view token) {
        return normalised(rawExchange(gateway.port, call(tool, token), 5s));
    }

    tempDir dir;
    std::string apiFile, mcpFile;
    scriptGate held;

  private:
    std::mutex mutex_;
    std::vector<std::string> sent_;
};

std::vector<std::string> withoutStamps(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        out.push_back(withoutStamp(l));
    return out;
}

TEST_F(reloadTest, secretsChangeForWhatComesNextAndCallsInFlightAreAllAnswered) {
    const std::string unauthorised =
        "HTTP/1.1 401 Unauthorized\r\nX-Request-Id: -\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nWWW-Authenticate: Bearer\r\nDate: "
        "-\r\n"
        "Content-Length: 13\r\nConnection: close\r\n\r\nunauthorized\n";
    std::vector<client> calls;
    for (std::size_t i = 0; i < inFlight; ++i) {
        calls.emplace_back(gateway.port);
        ASSERT_TRUE(calls.back().send(call("held", "api-one")));
    }
    ASSERT_TRUE(held.waitHeld(inFlight, 20s));

    // Changed: both tokens, for the requests that come after.
    dir.write("api-token", "api-two\n");
    dir.write("mcp-token", "mcp-two\n");
    EXPECT_EQ(withoutStamps(reload()),
              std::vector<std::string>{"INFO tavrin: reloaded files=" + apiFile + "," + mcpFile});
    EXPECT_EQ(answerTo("after_change", "api-one"), unauthorised);
    EXPECT_EQ(answerTo("after_change", "api-two"),
              jsonAnswer(success(R"({"arguments":{},"name":"after_change"})")));

    // Missing: the API token file gone, the tokens in use stay.
    std::filesystem::remove(apiFile);
    EXPECT_EQ(withoutStamps(reload()),
              (std::vector<std::string>{
                  "ERROR tavrin: reload failed setting=TAVRIN_API_TOKEN_FILE error=\"open " +
                      apiFile + ": no such file or directory\"",
                  "INFO tavrin: reloaded files=" + mcpFile}));
    EXPECT_EQ(answerTo("after_missing", "api-two"),
              jsonAnswer(success(R"({"arguments":{},"name":"after_missing"})")));

    // Bad: files that hold what their settings refuse.
    dir.write("api-token", "api three\n");
    dir.write("mcp-token", "\n");
    EXPECT_EQ(withoutStamps(reload()),
              (std::vector<std::string>{
                  "ERROR tavrin: reload failed setting=TAVRIN_API_TOKEN_FILE error=\"" + apiFile +
                      ": not a bearer token (letters, digits and -._~+/, then =)\"",
                  "ERROR tavrin: reload failed setting=TAVRIN_MCP_TOKEN_FILE error=\"" + mcpFile +
                      ": empty\"",
                  "INFO tavrin: reloaded files=\"\""}));
    EXPECT_EQ(answerTo("after_bad", "api three"), unauthorised);
    EXPECT_EQ(answerTo("after_bad", "api-two"),
              jsonAnswer(success(R"({"arguments":{},"name":"after_bad"})")));

    held.open();
    for (std::size_t i = 0; i < inFlight; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(calls[i].readToClose(10s));
        EXPECT_EQ(normalised(calls[i].received),
                  jsonAnswer(success(R"({"arguments":{},"name":"held"})")));
    }
    std::vector<std::string> want(inFlight, "held Bearer mcp-one");
    want.push_back("after_change Bearer mcp-two");
    want.push_back("after_missing Bearer mcp-two");
    want.push_back("after_bad Bearer mcp-two");
    EXPECT_EQ(sent(), want);
    const std::string err = gateway.process->errText();
    for (const char* secret : {"api-one", "api-two", "mcp-one", "mcp-two"})
        EXPECT_EQ(err.find(secret), std::string::npos) << secret << " logged";

    gateway.process->signal(SIGTERM);
    EXPECT_EQ(gateway.process->wait(), 0);
}

}  // namespace
}  // namespace tavrin::testing
