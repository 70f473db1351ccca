#include "mcp/answer_reader.hpp"

#include <gtest/gtest.h>

namespace tavrin::mcp {
namespace {

// Holds what is left after the reader is gone: the record is filled by the reader directly, the
// other two are copied from it at the end.
struct readOutcome {
    mcpJSONRPCResponse record;
    std::string failure;  // empty when none
    bool overlong = false;
};

// Feeds body to the reader of request 3 (or of requestID), bounded at
// maxBytes, in chunks of chunkSize bytes (0: all at once).
readOutcome readBody(std::string_view body, std::string_view contentType = "text/event-stream",
                     std::size_t chunkSize = 0,
                     std::optional<std::int64_t> requestID = std::int64_t{3},
                     std::size_t maxBytes = defaultMaxMessageBytes) {
    readOutcome out;
    // The reader writes into out.record while it is fed, so out is declared first and outlives it.
    answerReader reader(out.record, requestID, maxBytes);
    http::responseHead head;
    head.status = 200;
    head.headers.push_back({"Content-Type", std::string(contentType)});
    reader.onHead(head);
    bool going = true;
    // One step then covers the whole body.
    if (chunkSize == 0) chunkSize = body.size() + 1;
    // An empty body makes no onBody call and goes straight to finish(). The last piece may be
    // shorter, as substr stops at the end.
    for (std::size_t at = 0; going && at < body.size(); at += chunkSize) {
        going = reader.onBody(body.substr(at, chunkSize));
    }
    // Handles a last line that has no line feed. Once onBody has returned false the reading is
    // over, and there is nothing to finish.
    if (going) reader.finish();
    if (reader.failure()) out.failure = reader.failure()->message();
    out.overlong = reader.overlong();
    return out;
}

struct lineCase {
    const char* name;
    std::string body;
    // The raw JSON text, not a decoded value: a string keeps its quotes, and spaces inside an
    // object stay.
    std::string result;
    std::string error;
    std::string failure;
};

// Shown by name in test output.
inline void PrintTo(const lineCase& c, std::ostream* os) {
    *os << c.name;
}

class lineTest : public ::testing::TestWithParam<lineCase> {};

// A chunk of 0 sends the body whole, and a chunk of 1 cuts between every two bytes, so also
// between a carriage return and its line feed. The checks are not fatal, so each chunk size is
// reported on its own.
TEST_P(lineTest, decodesTheDataLines) {
    const lineCase& c = GetParam();
    // The outcome must not depend on how the body was split.
    for (std::size_t chunk : {0u, 1u, 2u, 7u, 64u}) {
        SCOPED_TRACE(chunk);
        readOutcome got = readBody(c.body, "text/event-stream", chunk);
        EXPECT_EQ(got.record.Result, c.result);
        EXPECT_EQ(got.record.Error, c.error);
        EXPECT_EQ(got.failure, c.failure);
    }
}

// Each data line is a message of its own, and a later one replaces only the members it has: a
// result of 1 survives a line with just an id. Ids are compared by value, so 3.0 and 3e0 match
// request 3 but the text "3" does not; a null or absent id counts as a match. A line for another
// request is still parsed and can fail. A failure leaves earlier results in place, as doneMarker
// shows. An error of null is kept as the text null, unlike an absent one, which stays empty.
const lineCase lineCases[] = {
    {"empty", "", "", "", ""},
    {"resultKeptByteForByte",
     "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{ \"b\" : [1, "
     "2.50] }}\n\n",
     "{ \"b\" : [1, 2.50] }", "", ""},
    {"laterLineWithoutResultKeepsIt",
     "data: {\"result\":1}\ndata: {\"jsonrpc\":\"2.0\",\"id\":3}\n", "1", "", ""},
    {"laterResultWins", "data: {\"result\":1}\ndata: {\"result\":2}\n", "2", "", ""},
    {"errorThenResult", "data: {\"error\":{\"code\":-1}}\ndata: {\"result\":2}\n", "2",
     "{\"code\":-1}", ""},
    {"errorNull", "data: {\"error\":null}\n", "", "null", ""},
    {"doneMarker", "data: {\"result\":1}\ndata: [DONE]\n", "1", "",
     "parse response: invalid character 'D' looking for beginning of value"},
    {"noSpaceAfterColonIgnored", "data:{\"result\":1}\n", "", "", ""},
    {"emptyDataLine", "data: \n", "", "", "parse response: unexpected end of JSON input"},
    {"nullDataLine", "data: null\n", "", "", ""},
    {"arrayDataLine", "data: [1]\n", "", "",
     "parse response: cannot unmarshal array into a JSON-RPC response"},
    {"stringDataLine", "data: \"x\"\n", "", "",
     "parse response: cannot unmarshal string into a JSON-RPC response"},
    {"memberNamesFold", "data: {\"Result\":1,\"ERROR\":2}\n", "1", "2", ""},
    {"crlfLines", "event: message\r\ndata: {\"result\":\"x\"}\r\n\r\n", "\"x\"", "", ""},
    {"lastLineWithoutNewline", "data: {\"result\":true}", "true", "", ""},
    {"lastLineWithoutNewlineDropsCR", "data: {\"result\":true}\r", "true", "", ""},
    {"plainJSONBodyIgnored", "{\"jsonrpc\":\"2.0\",\"result\":1}\n", "", "", ""},
    {"cutInsideDataLine", "data: {\"result\":{\"a\":", "", "",
     "parse response: unexpected end of JSON input"},
    {"otherRequestsAnswersSkipped",
     "data: {\"id\":2,\"result\":1}\ndata: {\"id\":3,\"result\":2}\n"
     "data: {\"id\":4,\"result\":3,\"error\":{\"code\":-1}}\n",
     "2", "", ""},
    {"otherRequestsErrorSkipped", "data: {\"error\":{\"code\":-1},\"id\":30}\n", "", "", ""},
    {"idComparedByValue", "data: {\"id\":3.0,\"result\":1}\ndata: {\"id\":3e0}\n", "1", "", ""},
    {"idOfAnotherTypeSkipped",
     "data: {\"id\":\"3\",\"result\":1}\ndata: {\"id\":[3],\"result\":2}\n"
     "data: {\"id\":true,\"error\":3}\n",
     "", "", ""},
    {"idNameFolds", "data: {\"ID\":2,\"result\":1}\n", "", "", ""},
    {"nullOrAbsentIDCounts",
     "data: {\"id\":null,\"error\":{\"code\":-32001}}\ndata: {\"result\":1}\n", "1",
     "{\"code\":-32001}", ""},
    {"skippedLineStillParsed", "data: {\"id\":2,\"result\":1}\ndata: {\"id\":2,\n", "", "",
     "parse response: unexpected end of JSON input"},
};

// The case names become part of the test names, where gtest takes only letters, digits and
// underscores, and each name once.
INSTANTIATE_TEST_SUITE_P(eventStream, lineTest, ::testing::ValuesIn(lineCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A line of exactly the bound is read, in one piece or in chunks; one byte
// more ends the reading with everything after it, and no failure. The same
// for a JSON body. The bound is the reader's own: the smallest that can be
// configured, or the 16 MiB default.
TEST(answerReaderTest, boundsOneMessageAtTheGivenBytes) {
    for (const std::size_t bound : {std::size_t{65535}, defaultMaxMessageBytes}) {
        SCOPED_TRACE(bound);
        // "data: " and {"result":"..."} around the run of x.
        const std::string payload = "{\"result\":\"" + std::string(bound - 6 - 13, 'x') + "\"}";
        // The prefix takes 6 bytes and the JSON around the run 13, so a bound of 65,535 leaves
        // 65,516 letters. The result keeps its two quotes, which makes it 65,518 bytes, or bound -
        // 6 - 11.
        const std::string fits = "data: " + payload;
        ASSERT_EQ(fits.size(), bound);
        for (std::size_t chunk : {std::size_t{0}, std::size_t{1000}, std::size_t{16384}}) {
            SCOPED_TRACE(chunk);
            // The carriage return is one more byte before the line feed, so the reader gets a
            // bound one higher.
            readOutcome ok = readBody(fits + "\r\n", "text/event-stream", chunk, 3, bound + 1);
            EXPECT_EQ(ok.record.Result.size(), bound - 6 - 11);
            readOutcome exact = readBody(fits + "\n", "text/event-stream", chunk, 3, bound);
            EXPECT_EQ(exact.record.Result.size(), bound - 6 - 11);
            EXPECT_FALSE(exact.overlong);

            // The first line fits and is kept. The second is one byte over and ends the reading,
            // so the third, short as it is, no longer replaces the result.
            const std::string tooLong =
                "data: {\"result\":1}\n" + fits + "x\ndata: {\"result\":2}\n";
            readOutcome lost = readBody(tooLong, "text/event-stream", chunk, 3, bound);
            EXPECT_EQ(lost.record.Result, "1");
            EXPECT_TRUE(lost.overlong);
            EXPECT_EQ(lost.failure, "");

            // A JSON body has no prefix, so here the bound is the length of the payload itself.
            readOutcome body = readBody(payload, "application/json", chunk, 3, payload.size());
            EXPECT_EQ(body.record.Result.size(), bound - 6 - 11);
            EXPECT_FALSE(body.overlong);
            // JSON allows the trailing space, so the length alone is what stops the reader. The
            // body is one message, so nothing of it is kept.
            readOutcome bodyLost =
                readBody(payload + " ", "application/json", chunk, 3, payload.size());
            EXPECT_EQ(bodyLost.record.Result, "");
            EXPECT_TRUE(bodyLost.overlong);
        }
    }
}

TEST(answerReaderTest, readsAPlainJSONBodyAsOneMessage) {
    struct jsonCase {
        std::string contentType, body, result, error, failure;
    };
    // The content type is matched without regard to case or parameters. An empty body is no
    // failure, unlike an empty data line under the classic rules. A second value after the first
    // fails the whole body, so not even the first result is kept. The id is checked as in a
    // stream: an answer to request 2 leaves the record empty.
    for (const auto& c : std::vector<jsonCase>{
             {"application/json", "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"a\":1}}\n",
              "{\"a\":1}", "", ""},
             {"Application/JSON; charset=utf-8", "{\"result\":1}", "1", "", ""},
             {"application/json",
              "{\n  \"jsonrpc\": \"2.0\",\n  \"error\": {\"code\": -32000, \"message\": \"Bad "
              "Request: No valid session ID provided\"},\n  \"id\": null\n}",
              "", "{\"code\": -32000, \"message\": \"Bad Request: No valid session ID provided\"}",
              ""},
             {"application/json", "", "", "", ""},
             {"application/json", "<html>", "", "",
              "parse response: invalid character '<' looking for beginning of value"},
             {"application/json", "{\"result\":1} {\"result\":2}", "", "",
              "parse response: invalid character '{' after top-level value"},
             {"application/json", "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"a\":1}}", "", "",
              ""},
         }) {
        SCOPED_TRACE(c.body);
        // Chunks of three bytes cut through names and numbers, so the reader has to put the body
        // together before parsing it.
        readOutcome got = readBody(c.body, c.contentType, 3);
        EXPECT_EQ(got.record.Result, c.result);
        EXPECT_EQ(got.record.Error, c.error);
        EXPECT_EQ(got.failure, c.failure);
    }
}

TEST(answerReaderTest, theNotificationTakesOnlyAnswersWithoutAnID) {
    struct idCase {
        std::string body, result, error;
    };
    // An id of 0 is still an id, so that answer is skipped like the one with id 1; only a null or
    // absent id is taken.
    for (const auto& c : std::vector<idCase>{
             {"data: {\"id\":1,\"result\":1}\n", "", ""},
             {"data: {\"id\":0,\"error\":{\"code\":-1}}\n", "", ""},
             {"data: {\"id\":null,\"error\":{\"code\":-1}}\n", "", "{\"code\":-1}"},
             {"data: {\"result\":{}}\n", "{}", ""},
         }) {
        SCOPED_TRACE(c.body);
        // Passing no request id is what marks the exchange as a notification.
        readOutcome got = readBody(c.body, "text/event-stream", 0, std::nullopt);
        EXPECT_EQ(got.record.Result, c.result);
        EXPECT_EQ(got.record.Error, c.error);
        EXPECT_EQ(got.failure, "");
    }
}

}  // namespace
}  // namespace tavrin::mcp

namespace tavrin::mcp {
namespace {

// An event stream read by the later revisions' rules, in chunks of
// chunkSize bytes, and what the reader kept of it.
struct streamCase {
    const char* name;
    std::string body;
    std::string result;
    std::string failure;
    std::string lastEventID;
    // Empty when the stream gave no valid retry time.
    std::optional<std::int64_t> retryMs;
    std::vector<std::string> requests;  // "id method", as raw JSON
};
inline void PrintTo(const streamCase& c, std::ostream* os) {
    *os << c.name;
}

class resumableStreamTest : public ::testing::TestWithParam<streamCase> {};

TEST_P(resumableStreamTest, keepsTheStreamFieldsAndTheServerRequests) {
    const streamCase& c = GetParam();
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        // A new record and reader for each chunk size, so that nothing is carried over from the
        // run before.
        mcpJSONRPCResponse record;
        // Built here rather than through readBody, which leaves the stream rules at their default.
        answerReader reader(record, std::int64_t{3}, defaultMaxMessageBytes,
                            streamRules::resumable);
        http::responseHead head;
        head.status = 200;
        head.headers.push_back({"Content-Type", "text/event-stream"});
        reader.onHead(head);
        const std::size_t size = chunk == 0 ? c.body.size() + 1 : chunk;
        std::vector<std::string> requests;
        bool going = true;
        for (std::size_t at = 0; going && at < c.body.size(); at += size) {
            going = reader.onBody(std::string_view(c.body).substr(at, size));
            // The requests are taken after every piece, so one that was lost or handed out twice
            // between two pieces would change the list.
            for (const serverRequest& r : reader.takeServerRequests())
                requests.push_back(r.id + " " + r.method);
        }
        if (going) reader.finish();
        EXPECT_EQ(record.Result, c.result) << "chunk " << chunk;
        EXPECT_EQ(reader.failure() ? reader.failure()->message() : "", c.failure);
        EXPECT_EQ(reader.lastEventID(), c.lastEventID);
        // Compares bare numbers: the reader holds a duration, the table a count of milliseconds.
        EXPECT_EQ(reader.retry() ? std::optional(reader.retry()->count()) : std::nullopt,
                  c.retryMs);
        EXPECT_EQ(requests, c.requests);
    }
}

INSTANTIATE_TEST_SUITE_P(
    events, resumableStreamTest,
    ::testing::Values(
        streamCase{
            "primingEventIsNoMessage", "id: e-1\nretry: 300\ndata: \n\n", "", "", "e-1", 300, {}},
        streamCase{"emptyDataWithoutSpace", "id:e-2\ndata:\n\n", "", "", "e-2", std::nullopt, {}},
        streamCase{"dataWithoutTheSpace",
                   "data:{\"id\":3,\"result\":{\"a\":1}}\n\n",
                   "{\"a\":1}",
                   "",
                   "",
                   std::nullopt,
                   {}},
        streamCase{"newestIDWins",
                   "id: a\ndata: \n\nid: b\ndata: {\"id\":3,\"result\":1}\n\n",
                   "1",
                   "",
                   "b",
                   std::nullopt,
                   {}},
        streamCase{
            "badRetryIgnored", "retry: 3s\nretry: -1\nretry: 250\nretry: x\n", "", "", "", 250, {}},
        streamCase{"idWithNULIgnored",
                   std::string("id: ok\nid: b\0d\n", 15),
                   "",
                   "",
                   "ok",
                   std::nullopt,
                   {}},
        // A wait beyond a minute is no wait a stream may ask for.
        streamCase{"retryOverAMinuteIgnored",
                   "retry: 60000\nretry: 60001\nretry: 9223372036854775807\nretry: "
                   "9223372036854776\n",
                   "",
                   "",
                   "",
                   60000,
                   {}},
        streamCase{"retryOfZeroKept", "retry: 250\nretry: 0\n", "", "", "", 0, {}},
        // An id goes back in a header: one that could not is no id to resume
        // from, and the one before it is forgotten too.
        streamCase{"idWithCRUnresumable",
                   "id: ok\nid: abc\rX-Injected: yes\n",
                   "",
                   "",
                   "",
                   std::nullopt,
                   {}},
        streamCase{"idWithSpaceUnresumable", "id: ok\nid: a b\n", "", "", "", std::nullopt, {}},
        streamCase{
            "idNotASCIIUnresumable", "id: ok\nid: caf\xc3\xa9\n", "", "", "", std::nullopt, {}},
        streamCase{"idOver1KiBUnresumable",
                   "id: ok\nid: " + std::string(1025, 'a') + "\n",
                   "",
                   "",
                   "",
                   std::nullopt,
                   {}},
        streamCase{"idOf1KiBKept",
                   "id: " + std::string(1024, 'a') + "\n",
                   "",
                   "",
                   std::string(1024, 'a'),
                   std::nullopt,
                   {}},
        streamCase{"goodIDAfterARefusedOne", "id: a\x01\nid: b\n", "", "", "b", std::nullopt, {}},
        // An id that long is never echoed in a reply: the request is dropped.
        streamCase{"requestWithAnIDOver1KiBDropped",
                   "data: {\"jsonrpc\":\"2.0\",\"id\":\"" + std::string(1023, 'p') +
                       "\",\"method\":\"ping\"}\n"
                       "data: {\"jsonrpc\":\"2.0\",\"id\":\"" +
                       std::string(1022, 'q') + "\",\"method\":\"ping\"}\n",
                   "",
                   "",
                   "",
                   std::nullopt,
                   {"\"" + std::string(1022, 'q') + "\" \"ping\""}},
        streamCase{"commentsAndEventNamesSkipped",
                   ": keep-alive\nevent: message\n\n",
                   "",
                   "",
                   "",
                   std::nullopt,
                   {}},
        streamCase{"serverRequestsCollected",
                   "data: {\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}\n"
                   "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n"
                   "data: {\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}\n"
                   "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"roots/list\"}\n"
                   "data: {\"id\":3,\"result\":{}}\n",
                   "{}",
                   "",
                   "",
                   std::nullopt,
                   {"\"p\" \"ping\"", "9 \"roots/list\""}},
        streamCase{"badDataStillFails",
                   "data: [DONE]\n",
                   "",
                   "parse response: invalid character 'D' looking for beginning of value",
                   "",
                   std::nullopt,
                   {}}));

// The classic rules stay as they were: an empty data line is a failure, and
// the stream's fields are not kept; the server's requests are collected,
// as by every rule.
TEST(answerReaderTest, classicRulesKeepNoStreamFields) {
    mcpJSONRPCResponse record;
    answerReader reader(record, std::int64_t{3});
    http::responseHead head;
    head.status = 200;
    reader.onHead(head);
    reader.onBody(
        "id: e-1\nretry: 300\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    const std::vector<serverRequest> asked = reader.takeServerRequests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].id, "1");
    EXPECT_EQ(asked[0].method, "\"ping\"");
    EXPECT_EQ(reader.lastEventID(), "");
    EXPECT_FALSE(reader.retry());
    reader.onBody("data: \n");
    ASSERT_TRUE(reader.failure());
    EXPECT_EQ(reader.failure()->message(), "parse response: unexpected end of JSON input");
}

}  // namespace
}  // namespace tavrin::mcp
