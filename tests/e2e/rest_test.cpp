// The REST face end to end (TAVRIN_REST_TOOLS=1): the OpenAPI document
// written from a scripted listing, calls of POST /tools/NAME and what
// reaches the MCP server for each, and the page's headers. One event loop,
// so one listing is kept.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/gateway_fixture.hpp"

namespace tavrin::testing {
namespace {

std::string listResult(std::string_view id, std::string_view result) {
    return sseAnswer(R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":)" +
                     std::string(result) + "}");
}

std::vector<std::string> bodiesOf(const fakeMCPServer& mcp, std::string_view method) {
    std::vector<std::string> out;
    for (const auto& r : mcp.requests())
        if (r.jsonRPCMethod == method) out.push_back(r.body);
    return out;
}

std::string get(unsigned short port, std::string_view path, std::string_view headers = "") {
    return rawExchange(port, "GET " + std::string(path) +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                 std::string(headers) + "\r\n");
}

// An answer's status line.
std::string statusOf(std::string_view answer) {
    return std::string(answer.substr(0, answer.find("\r\n")));
}

// Two pages: a tool with a space in its name, a title, annotations, an
// output schema and a "$ref" into its own "$defs"; one with a slash and no
// properties; and two whose operation ids collide, one on each page.
void twoPages(const receivedRequest& req, fakeMCPConnection& conn) {
    if (req.jsonRPCMethod != "tools/list") return defaultScript(req, conn);
    if (req.body.find(R"("cursor":"p2")") == std::string::npos) {
        return (void)conn.write(listResult(
            req.jsonRPCID,
            R"({"tools":[{"name":"get item","title":"Get an item","description":"Gets <one>",)"
            R"("inputSchema":{"type":"object","$defs":{"id":{"type":"string","pattern":"^[a-z]+$"}},)"
            R"("properties":{"id":{"$ref":"#/$defs/id"}},"required":["id"]},)"
            R"("outputSchema":{"type":"object","properties":{"ok":{"type":"boolean"}}},)"
            R"("annotations":{"readOnlyHint":true}},{"name":"x-y","inputSchema":{"type":"object"}}],)"
            R"("nextCursor":"p2"})"));
    }
    conn.write(listResult(req.jsonRPCID,
                          R"({"tools":[{"name":"a/b","inputSchema":{"type":"object"}},)"
                          R"({"name":"x_y","inputSchema":{"type":"object"}}]})"));
}

// The envelope schema of a call's 200 answer, result as given, with the
// REST face's two members when rich.
std::string envelope(std::string_view result, bool rich) {
    std::string out =
        R"({"properties":{"agent_slug":{"description":"The gateway's name for itself","type":"string"},)";
    if (rich) {
        out += R"("content":{"description":"The result's content items that are not text (images, )"
               R"(audio, resources, resource links) as the server sent them, in order; absent )"
               R"(when there are none","items":{"type":"object"},"type":"array"},)";
    }
    out +=
        R"("elapsed_ms":{"description":"How long the call took, in milliseconds","type":"integer"},)"
        R"("error":{"description":"Why the call failed; present only then","type":"string"},)"
        R"("is_error":{"description":"The tool flagged its result as its own failure","type":"boolean"},)"
        R"("mcp_url":{"description":"The MCP server, as the gateway shows it","type":"string"},)"
        R"("result":)" +
        std::string(result);
    if (rich)
        out +=
            R"(,"structured":{"description":"The result's structuredContent; absent when it has none"})";
    out += R"(},"required":["agent_slug","elapsed_ms"],"type":"object"})";
    return out;
}

constexpr std::string_view normalisedResult =
    R"({"description":"The result, normalised: the first text item that is one JSON document, as )"
    R"(that document; otherwise one text as a string, several as an array of strings, none as null"})";

std::string textAnswer(std::string_view description) {
    return R"({"content":{"text/plain":{"schema":{"type":"string"}}},"description":")" +
           std::string(description) + R"("})";
}

std::string toolResponses(std::string_view result) {
    return R"({"200":{"content":{"application/json":{"schema":)" + envelope(result, true) +
           R"(}},"description":"The call's envelope"},"400":)" +
           textAnswer("The body is not a JSON object") + R"(,"404":)" + textAnswer("No such tool") +
           R"(,"422":)" +
           textAnswer(
               "The arguments break the input schema: the first violations, each with its "
               "path and rule") +
           "}";
}

std::string queryPath() {
    return R"("/query":{"post":{"operationId":"query","requestBody":{"content":{"application/json":)"
           R"({"schema":{"properties":{"args":{"description":"The direct call's arguments","type":"object"},)"
           R"("query":{"description":"A plain-language question, routed to one tool","type":"string"},)"
           R"("tool":{"description":"A tool to call directly, by its MCP name","type":"string"}},)"
           R"("type":"object"}}},"required":true},"responses":{"200":{"content":{"application/json":)"
           R"({"schema":)" +
           envelope(normalisedResult, false) + R"(}},"description":"The call's envelope"},"400":)" +
           textAnswer("The body is not a query request") +
           R"(},"summary":"Ask a question or call a tool"}})";
}

class restTest : public gatewayTest {
  protected:
    void startREST(std::map<std::string, std::string> env = {}) {
        env["TAVRIN_REST_TOOLS"] = "1";
        startGatewayOn(eventLoops::one, mcp.url(), std::move(env));
    }
};

// The whole document, exactly, from both pages; the colliding pair left out
// with a WARN naming both; the ETag answered 304 when named.
TEST_F(restTest, documentDescribesEveryToolOfEveryPage) {
    mcp.setScript(&twoPages);
    startREST();
    const std::string answer = get(gateway.port, "/openapi.json");
    const std::string document =
        R"({"info":{"title":"fake","version":"1"},"openapi":"3.1.0","paths":{)" + queryPath() +
        R"(,"/tools/a%2Fb":{"post":{"operationId":"a_b","requestBody":{"content":{"application/json":)"
        R"({"schema":{"type":"object"}}},"required":false},"responses":)" +
        toolResponses(normalisedResult) +
        R"(,"summary":"a/b","x-mcp-tool":"a/b"}},"/tools/get%20item":{"post":{"description":"Gets )"
        R"(\u003cone\u003e","operationId":"get_item","requestBody":{"content":{"application/json":)"
        R"({"schema":{"$defs":{"id":{"pattern":"^[a-z]+$","type":"string"}},"properties":{"id":)"
        R"({"$ref":"#/$defs/id"}},"required":["id"],"type":"object"}}},"required":false},)"
        R"("responses":)" +
        toolResponses(R"({"properties":{"ok":{"type":"boolean"}},"type":"object"})") +
        R"(,"summary":"Get an item","x-mcp-annotations":{"readOnlyHint":true},"x-mcp-tool":"get item"}}},)"
        R"("servers":[{"url":"/"}]})"
        "\n";
    EXPECT_EQ(bodyOf(answer), document);
    std::smatch tag;
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 4);
    ASSERT_TRUE(std::regex_search(head, tag, std::regex("\r\nETag: (\"[0-9a-f]{32}\")\r\n")))
        << head;
    EXPECT_EQ(withoutDate(head), "HTTP/1.1 200 OK\r\nX-Request-Id: -\r\nETag: " + tag[1].str() +
                                     "\r\nCache-Control: no-cache\r\nContent-Type: "
                                     "application/json\r\nDate: -\r\nContent-Length: " +
                                     std::to_string(document.size()) +
                                     "\r\nConnection: close\r\n\r\n");
    const auto warned = gateway.process->waitForLine("operation ids collide");
    ASSERT_TRUE(warned);
    EXPECT_EQ(withoutStamp(*warned),
              "WARN tavrin: rest: tools left out, their operation ids collide operation_id=x_y "
              "tools=x-y,x_y");

    EXPECT_EQ(withoutDate(get(gateway.port, "/openapi.json",
                              "If-None-Match: \"other\", W/" + tag[1].str() + "\r\n")),
              "HTTP/1.1 304 Not Modified\r\nX-Request-Id: -\r\nETag: " + tag[1].str() +
                  "\r\nCache-Control: no-cache\r\nDate: -\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(get(gateway.port, "/openapi.json", "If-None-Match: \"other\"\r\n")),
              "HTTP/1.1 200 OK");
    // One listing of two pages served all three requests.
    EXPECT_EQ(bodiesOf(mcp, "tools/list"),
              (std::vector<std::string>{
                  R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{}})",
                  R"({"id":4,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"p2"}})"}));
}

// A call answers exactly as /query answers the same direct call, and sends
// the server the same request; a result's items that are not text and its
// structuredContent come in "content" and "structured".
TEST_F(restTest, callAnswersWithQuerysEnvelopeAndWhatItDrops) {
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod == "tools/list")
            return (void)conn.write(listResult(
                req.jsonRPCID, R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}},)"
                               R"({"name":"picture","inputSchema":{"type":"object"}}]})"));
        if (toolName(req) == "picture")
            return (void)conn.write(listResult(
                req.jsonRPCID,
                R"({"content":[{"type":"image","data":"iVBO","mimeType":"image/png"},)"
                R"({"type":"text","text":"{\"w\":1}"},{"type":"resource_link","uri":"file:///a",)"
                R"("name":"a"}],"structuredContent":{"w":1}})"));
        defaultScript(req, conn);
    });
    startREST();
    const std::string args = R"({"n":[1,2.50],"s":"\u00e9"})";
    const std::string viaREST = normalised(post(gateway.port, "/tools/echo", args));
    const std::string viaQuery = normalised(query(R"({"tool":"echo","args":)" + args + "}"));
    EXPECT_EQ(viaREST, viaQuery);
    EXPECT_EQ(viaREST, jsonAnswer(success(R"({"arguments":{"n":[1,2.5],"s":"é"},"name":"echo"})")));
    const auto calls = bodiesOf(mcp, "tools/call");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].substr(calls[0].find(",")), calls[1].substr(calls[1].find(",")));

    EXPECT_EQ(normalised(post(gateway.port, "/tools/echo", "")),
              jsonAnswer(success(R"({"arguments":{},"name":"echo"})")));
    EXPECT_EQ(
        normalised(post(gateway.port, "/tools/picture", "{}")),
        jsonAnswer(
            R"({"agent_slug":"agent:tavrin","content":[{"data":"iVBO","mimeType":"image/png",)"
            R"("type":"image"},{"name":"a","type":"resource_link","uri":"file:///a"}],)"
            R"("elapsed_ms":0,"mcp_url":")" +
            mcp.url() + R"(","result":{"w":1},"structured":{"w":1}})" + "\n"));
}

struct refusedCall {
    const char* name;
    std::string request;  // the whole request, Connection: close
    std::string answer;   // status line and body, the rest normalised away
};

std::string postTo(std::string_view path, std::string_view body) {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Calls refused before anything reaches the server, each with its status
// and text.
TEST_F(restTest, refusedCallsNeverReachTheServer) {
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod != "tools/list") return defaultScript(req, conn);
        conn.write(listResult(
            req.jsonRPCID,
            R"({"tools":[{"name":"set","inputSchema":{"type":"object","properties":{)"
            R"("name":{"type":"string"},"n":{"type":"integer"},"mode":{"enum":["a","b"]},)"
            R"("deep":{"type":"object","properties":{"list":{"items":{"type":"string"}}}}},)"
            R"("required":["name"]}}]})"));
    });
    startREST();
    const std::string deep = std::string(1001, '[') + std::string(1001, ']');
    const std::vector<refusedCall> cases{
        {"unknownTool", postTo("/tools/nope", "{}"),
         "404 Not Found\nnot found: no tool \"nope\"\n"},
        {"encodedUnknown", postTo("/tools/a%2Fb%20c", "{}"),
         "404 Not Found\nnot found: no tool \"a/b c\"\n"},
        {"arrayBody", postTo("/tools/set", "[1]"),
         "400 Bad Request\nbad request: cannot unmarshal array into the arguments\n"},
        {"stringBody", postTo("/tools/set", R"("name")"),
         "400 Bad Request\nbad request: cannot unmarshal string into the arguments\n"},
        {"notJSON", postTo("/tools/set", "{"),
         "400 Bad Request\nbad request: unexpected end of JSON input\n"},
        {"tooDeep", postTo("/tools/set", R"({"name":"x","deep":)" + deep + "}"),
         "400 Bad Request\nbad request: exceeded max depth\n"},
        {"tooBig", postTo("/tools/set", R"({"name":")" + std::string(1 << 20, 'x') + R"("})"),
         "413 Request Entity Too Large\n413 Request Entity Too Large"},
        {"wrongType", postTo("/tools/set", R"({"name":"x","n":"1"})"),
         "422 Unprocessable Entity\ninvalid arguments: /n: type: integer wanted\n"},
        {"missingRequired", postTo("/tools/set", "{}"),
         "422 Unprocessable Entity\ninvalid arguments: /: required: \"name\" missing\n"},
        {"enumMiss", postTo("/tools/set", R"({"name":"x","mode":"c"})"),
         "422 Unprocessable Entity\ninvalid arguments: /mode: enum: not one of [\"a\",\"b\"]\n"},
        {"deepPath", postTo("/tools/set", R"({"name":"x","deep":{"list":["a",2,true]}})"),
         "422 Unprocessable Entity\ninvalid arguments: /deep/list/1: type: string wanted; "
         "/deep/list/2: type: string wanted\n"},
        {"threeAtMost", postTo("/tools/set", R"({"n":0.5,"mode":1,"deep":[]})"),
         "422 Unprocessable Entity\ninvalid arguments: /: required: \"name\" missing; /deep: "
         "type: object wanted; /mode: enum: not one of [\"a\",\"b\"]\n"},
        {"getIsNoCall", "GET /tools/set HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         "405 Method Not Allowed\nmethod not allowed\n"},
    };
    for (const refusedCall& c : cases) {
        const std::string answer = rawExchange(gateway.port, c.request);
        EXPECT_EQ(statusOf(answer).substr(9) + "\n" + bodyOf(answer), c.answer) << c.name;
    }
    EXPECT_EQ(bodiesOf(mcp, "tools/call"), std::vector<std::string>{});
}

// A name the listing does not hold has it asked for again, once, before
// the answer: a tool added since is called, one still missing is 404.
TEST_F(restTest, aNameNotListedListsAgainOnce) {
    int lists = 0;
    mcp.setScript([&lists](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod != "tools/list") return defaultScript(req, conn);
        conn.write(listResult(req.jsonRPCID, ++lists == 1
                                                 ? R"({"tools":[{"name":"a"}]})"
                                                 : R"({"tools":[{"name":"a"},{"name":"b"}]})"));
    });
    startREST();
    const std::string before = bodyOf(get(gateway.port, "/openapi.json"));
    EXPECT_EQ(normalised(post(gateway.port, "/tools/b", "{}")),
              jsonAnswer(success(R"({"arguments":{},"name":"b"})")));
    const std::string after = bodyOf(get(gateway.port, "/openapi.json"));
    EXPECT_FALSE(before.contains("\"/tools/b\"")) << before;
    EXPECT_TRUE(after.contains("\"/tools/b\"")) << after;
    EXPECT_EQ(statusOf(post(gateway.port, "/tools/c", "{}")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(lists, 3);
    EXPECT_EQ(
        bodiesOf(mcp, "tools/call"),
        std::vector<std::string>{
            R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"b"}})"});
}

// A schema with a keyword the validator does not check is passed on as it
// is, its calls unchecked, with one WARN naming the tool and the keyword.
TEST_F(restTest, anUncheckedSchemaIsNotEnforced) {
    mcp.setScript([](const receivedRequest& req, fakeMCPConnection& conn) {
        if (req.jsonRPCMethod != "tools/list") return defaultScript(req, conn);
        conn.write(listResult(req.jsonRPCID,
                              R"({"tools":[{"name":"loose","inputSchema":{"type":"object",)"
                              R"("required":["x"],"unevaluatedProperties":false}}]})"));
    });
    startREST();
    EXPECT_EQ(normalised(post(gateway.port, "/tools/loose", "{}")),
              jsonAnswer(success(R"({"arguments":{},"name":"loose"})")));
    const auto warned = gateway.process->waitForLine("not enforced");
    ASSERT_TRUE(warned);
    EXPECT_EQ(withoutStamp(*warned),
              "WARN tavrin: rest: input schema not enforced tool=loose "
              "unchecked=unevaluatedProperties");
}

// /query's token and Origin rules hold; the document then names the bearer
// scheme for every operation. The page itself holds no data and is served
// without a token.
TEST_F(restTest, tokenAndOriginAsOnQuery) {
    const tempDir dir;
    startREST({{"TAVRIN_API_TOKEN_FILE", dir.write("token", "s3cret\n")},
               {"TAVRIN_CORS_ORIGINS", "https://ok.example"}});
    const std::string bearer = "Authorization: Bearer s3cret\r\n";
    EXPECT_EQ(statusOf(get(gateway.port, "/openapi.json")), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(statusOf(rawExchange(gateway.port, postTo("/tools/echo", "{}"))),
              "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(
        statusOf(get(gateway.port, "/openapi.json", bearer + "Origin: https://evil.example\r\n")),
        "HTTP/1.1 403 Forbidden");
    const std::string allowed =
        get(gateway.port, "/openapi.json", bearer + "Origin: https://ok.example\r\n");
    EXPECT_TRUE(allowed.contains("\r\nAccess-Control-Allow-Origin: https://ok.example\r\n"))
        << allowed;
    const std::string document = bodyOf(allowed);
    EXPECT_TRUE(document.ends_with(R"("security":[{"bearer":[]}],"servers":[{"url":"/"}]})"
                                   "\n"))
        << document;
    EXPECT_TRUE(document.contains(
        R"({"components":{"securitySchemes":{"bearer":{"scheme":"bearer","type":"http"}}},)"))
        << document;
    EXPECT_EQ(statusOf(get(gateway.port, "/docs")), "HTTP/1.1 200 OK");
}

std::string sha256Base64(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    std::string out(4 * ((size + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size));
    return out;
}

// The page's policy allows exactly its own inline style and script, by
// their hashes, and requests to its own origin; nothing else loads.
TEST_F(restTest, pageIsServedUnderAPolicyOfItsOwnHashes) {
    startREST();
    const std::string answer = get(gateway.port, "/docs");
    const std::string page = bodyOf(answer);
    const auto inner = [&page](std::string_view open, std::string_view close) {
        const std::size_t from = page.find(open) + open.size();
        return page.substr(from, page.find(close, from) - from);
    };
    const std::string policy =
        "default-src 'none'; script-src 'sha256-" + sha256Base64(inner("<script>", "</script>")) +
        "'; style-src 'sha256-" + sha256Base64(inner("<style>", "</style>")) +
        "'; connect-src 'self'; img-src 'none'; base-uri 'none'; "
        "form-action 'none'; frame-ancestors 'none'";
    EXPECT_EQ(withoutDate(answer.substr(0, answer.find("\r\n\r\n") + 4)),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Content-Security-Policy: " +
                  policy +
                  "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nDate: "
                  "-\r\nContent-Length: " +
                  std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(std::regex_search(page, std::regex(R"((src|href)=)"))) << page;
}

// With the access log on, each answer of the REST face has its one line,
// written by the server: calls and refusals alike, without /query's id.
TEST_F(restTest, eachAnswerHasItsOneAccessLine) {
    startREST({{"TAVRIN_ACCESS_LOG", "1"}});
    struct answered {
        std::string request;
        std::string line;  // after "INFO tavrin: request ", up to the remote
    };
    const std::vector<answered> cases{
        {postTo("/tools/echo", "{}"), "method=POST path=/tools/echo status=200"},
        {postTo("/tools/nope", "{}"), "method=POST path=/tools/nope status=404"},
        {"GET /openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         "method=GET path=/openapi.json status=200"},
        {"GET /docs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         "method=GET path=/docs status=200"},
    };
    static const std::regex countsRE(" bytes=[0-9]+ ms=[0-9]+ remote=.*$");
    for (const answered& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_NE(bodyOf(rawExchange(gateway.port, c.request)), "");
        const auto line = gateway.process->waitForLine(c.line + " ");
        ASSERT_TRUE(line) << gateway.process->errText();
        EXPECT_EQ(std::regex_replace(line->substr(line->find("INFO ")), countsRE, ""),
                  "INFO tavrin: request " + c.line);
    }
    // One more, so that a second line for any of them would be written by now.
    EXPECT_EQ(statusOf(get(gateway.port, "/healthz")), "HTTP/1.1 200 OK");
    ASSERT_TRUE(gateway.process->waitForLine("path=/healthz "));
    std::size_t written = 0;
    for (const auto& l : gateway.process->lines())
        if (l.find("INFO tavrin: request ") != std::string::npos) ++written;
    EXPECT_EQ(written, cases.size() + 1) << gateway.process->errText();
}

// Off by default: none of the three paths is served.
TEST_F(gatewayTest, restPathsAreOffByDefault) {
    startGateway();
    for (const char* path : {"/openapi.json", "/docs", "/tools/echo"})
        EXPECT_EQ(statusOf(get(gateway.port, path)), "HTTP/1.1 404 Not Found") << path;
}

}  // namespace
}  // namespace tavrin::testing
