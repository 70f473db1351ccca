// One answer message (an event-stream data line or a JSON body) of the MCP
// server is bounded by TAVRIN_MAX_MESSAGE_BYTES, 16 MiB unless set: the real
// gateway against a fake that answers with messages of exact sizes.
#include <gtest/gtest.h>

#include "tests/e2e/deflate.hpp"
#include "tests/e2e/gateway_fixture.hpp"

namespace tavrin::testing {
namespace {

// The tool call's JSON-RPC answer (without an id, so it answers any call)
// whose one text item is a run of 'x' long enough that the message is
// exactly bytes long.
const std::string messageHead = R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":")";
const std::string messageTail = R"("}]}})";

std::string messageOf(std::size_t bytes) {
    return messageHead + std::string(bytes - messageHead.size() - messageTail.size(), 'x') +
           messageTail;
}

// The same as one data line of exactly bytes, "data: " included.
std::string dataLineOf(std::size_t bytes) {
    return "data: " + messageOf(bytes - 6);
}

std::string eventStream(std::string_view body) {
    return httpAnswer(200, {"Content-Type: text/event-stream"}, body);
}

std::string jsonBody(std::string_view body) {
    return httpAnswer(200, {"Content-Type: application/json"}, body);
}

// The run of 'x' the message of bytes carries, as the envelope's result.
std::string runIn(std::size_t messageBytes) {
    return '"' + std::string(messageBytes - messageHead.size() - messageTail.size(), 'x') + '"';
}

// Shown cut short: a failed comparison of megabytes would flood the log.
std::string shortened(std::string_view text) {
    if (text.size() <= 300) return std::string(text);
    return std::string(text.substr(0, 300)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string overBound(std::size_t bound) {
    return R"("parse response: line longer than )" + std::to_string(bound) +
           " bytes (TAVRIN_MAX_MESSAGE_BYTES)\"";
}

struct boundCase {
    const char* name;
    std::string answer;  // the tool call's answer bytes
    std::string result;  // the envelope's result JSON; empty for the failure
};

// Shown by name in test output.
inline void PrintTo(const boundCase& c, std::ostream* os) {
    *os << c.name;
}

class messageBoundTest : public gatewayTest {
  protected:
    // Runs each case against a gateway started with env, expecting the
    // failure text (as JSON) wherever a case gives no result.
    void expectEnvelopes(const std::vector<boundCase>& cases, const std::string& failureJSON,
                         std::map<std::string, std::string> env) {
        mcp.setScript(withTools([&cases](const receivedRequest& req) {
            for (const auto& c : cases) {
                if (toolName(req) == c.name) return c.answer;
            }
            return httpAnswer(500, {}, "");
        }));
        startGateway(std::move(env));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string got =
                bodyOf(normalised(query(R"({"tool":")" + std::string(c.name) + "\"}")));
            const std::string want = c.result.empty() ? failure(failureJSON) : success(c.result);
            EXPECT_TRUE(got == want) << "got " << shortened(got) << "\nwant " << shortened(want);
        }
    }
};

// Stock servers answer a 100 KB tool result on one line (or in one JSON
// body); under the default bound it is read whole, in every framing.
TEST_F(messageBoundTest, hundredKilobyteAnswerIsReadUnderTheDefault) {
    const std::size_t size = 100 * 1000;
    const std::string line = dataLineOf(size);
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
        [&line] {
            std::string out;
            const std::string body = "event: message\n" + line + "\n\n";
            for (std::size_t at = 0; at < body.size(); at += 4000) {
                const std::string piece = body.substr(at, 4000);
                char length[16];
                std::snprintf(length, sizeof length, "%zx\r\n", piece.size());
                out += length + piece + "\r\n";
            }
            return out + "0\r\n\r\n";
        }();
    expectEnvelopes(
        {
            {"eventStream", eventStream("event: message\n" + line + "\n\n"), runIn(size - 6)},
            {"jsonBody", jsonBody(messageOf(size)), runIn(size)},
            {"chunked", chunked, runIn(size - 6)},
            {"gzip",
             httpAnswer(200, {"Content-Type: text/event-stream", "Content-Encoding: gzip"},
                        gzip("event: message\n" + line + "\n")),
             runIn(size - 6)},
        },
        "", {});
}

// A line or body of exactly the bound is read, one byte more fails the call
// unless a response came before it; the bound counts the line without its
// line feed (and with a carriage return before it).
TEST_F(messageBoundTest, configuredBoundIsExact) {
    const std::size_t bound = 70000;
    const std::string before = "data: " + messageOf(200) + "\n";
    expectEnvelopes(
        {
            {"lineAtTheBound", eventStream(dataLineOf(bound) + "\n"), runIn(bound - 6)},
            {"lineAtTheBoundWithCR", eventStream(dataLineOf(bound - 1) + "\r\n"), runIn(bound - 7)},
            {"lastLineWithoutNewline", eventStream(dataLineOf(bound)), runIn(bound - 6)},
            {"lineOverTheBound", eventStream(dataLineOf(bound + 1) + "\n"), ""},
            {"lineOfSpacesOverTheBound", eventStream("data: " + std::string(bound - 5, ' ') + "\n"),
             ""},
            {"lineOverTheBoundAfterAResult",
             eventStream(before + dataLineOf(bound + 1) + "\n" + dataLineOf(100) + "\n"),
             runIn(200)},
            {"bodyAtTheBound", jsonBody(messageOf(bound)), runIn(bound)},
            {"bodyOverTheBound", jsonBody(messageOf(bound) + "\n"), ""},
        },
        overBound(bound), {{"TAVRIN_MAX_MESSAGE_BYTES", std::to_string(bound)}});
}

// The smallest bound that can be set: 65,535 bytes.
TEST_F(messageBoundTest, smallestBoundIsTheOldLine) {
    expectEnvelopes(
        {
            {"lineAtTheBound", eventStream(dataLineOf(65535) + "\n"), runIn(65535 - 6)},
            {"lineOverTheBound", eventStream(dataLineOf(65536) + "\n"), ""},
        },
        overBound(65535), {{"TAVRIN_MAX_MESSAGE_BYTES", "65535"}});
}

TEST_F(messageBoundTest, defaultBoundIsSixteenMebibytes) {
    const std::size_t bound = 16 << 20;
    expectEnvelopes(
        {
            {"lineAtTheBound", eventStream(dataLineOf(bound) + "\n"), runIn(bound - 6)},
            {"lineOverTheBound", eventStream(dataLineOf(bound + 1) + "\n"), ""},
        },
        overBound(bound), {});
}

TEST(messageBoundConfig, largestBoundAndLeadingZerosAreTaken) {
    for (const char* value : {"1073741824", "0065535"}) {
        fakeMCPServer mcp;
        auto gateway = startGateway(mcp.url(), {{"TAVRIN_MAX_MESSAGE_BYTES", value}});
        ASSERT_NE(gateway.process, nullptr) << value;
        EXPECT_NE(bodyOf(post(gateway.port, "/query", R"({"tool":"t"})")).find(R"("name":"t")"),
                  std::string::npos)
            << value;
        gateway.process->signal(SIGTERM);
        EXPECT_EQ(gateway.process->wait(), 0) << gateway.process->errText();
    }
}

}  // namespace
}  // namespace tavrin::testing
