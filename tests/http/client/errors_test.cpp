// The client's failures as they are born: curl's result codes worded from
// our own table (curl 7.88.1's words, whatever curl is linked), and the kind
// each cause carries, which is what the exchange counts go by.
#include "http/client/errors.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::http::outbound {
namespace {

using base::errorKind;

struct wordedCode {
    CURLcode code;
    std::string_view text;
    errorKind kind;
};

// Every code the table words, as curl 7.88.1's curl_easy_strerror does.
const std::vector<wordedCode> worded{
    {CURLE_UNSUPPORTED_PROTOCOL, "Unsupported protocol", errorKind::protocol},
    {CURLE_FAILED_INIT, "Failed initialization", errorKind::system},
    {CURLE_URL_MALFORMAT, "URL using bad/illegal format or missing URL", errorKind::config},
    {CURLE_NOT_BUILT_IN,
     "A requested feature, protocol or option was not found built-in in this libcurl due to a "
     "build-time decision.",
     errorKind::system},
    {CURLE_COULDNT_RESOLVE_PROXY, "Couldn't resolve proxy name", errorKind::transport},
    {CURLE_COULDNT_RESOLVE_HOST, "Couldn't resolve host name", errorKind::transport},
    {CURLE_COULDNT_CONNECT, "Couldn't connect to server", errorKind::transport},
    {CURLE_WEIRD_SERVER_REPLY, "Weird server reply", errorKind::protocol},
    {CURLE_HTTP2, "Error in the HTTP2 framing layer", errorKind::protocol},
    {CURLE_PARTIAL_FILE, "Transferred a partial file", errorKind::transport},
    {CURLE_WRITE_ERROR, "Failed writing received data to disk/application", errorKind::system},
    {CURLE_OUT_OF_MEMORY, "Out of memory", errorKind::system},
    {CURLE_OPERATION_TIMEDOUT, "Timeout was reached", errorKind::timeout},
    {CURLE_SSL_CONNECT_ERROR, "SSL connect error", errorKind::transport},
    {CURLE_GOT_NOTHING, "Server returned nothing (no headers, no data)", errorKind::transport},
    {CURLE_SEND_ERROR, "Failed sending data to the peer", errorKind::transport},
    {CURLE_RECV_ERROR, "Failure when receiving data from the peer", errorKind::transport},
    {CURLE_PEER_FAILED_VERIFICATION, "SSL peer certificate or SSH remote key was not OK",
     errorKind::transport},
    {CURLE_BAD_CONTENT_ENCODING, "Unrecognized or bad HTTP Content or Transfer-Encoding",
     errorKind::protocol},
    {CURLE_SEND_FAIL_REWIND, "Send failed since rewinding of the data stream failed",
     errorKind::transport},
    {CURLE_SSL_CACERT_BADFILE, "Problem with the SSL CA cert (path? access rights?)",
     errorKind::config},
    {CURLE_SSL_SHUTDOWN_FAILED, "Failed to shut down the SSL connection", errorKind::transport},
    {CURLE_HTTP2_STREAM, "Stream error in the HTTP/2 framing layer", errorKind::protocol},
    {CURLE_PROXY, "proxy handshake error", errorKind::transport},
    {CURLE_SSL_CLIENTCERT, "SSL Client Certificate required", errorKind::transport},
};

TEST(curlWords, theTableGivesCurl7881sWords) {
    for (const wordedCode& c : worded) {
        SCOPED_TRACE(static_cast<int>(c.code));
        const base::error e = curlError(c.code);
        EXPECT_EQ(e.message(), c.text);
        EXPECT_EQ(e.kind(), c.kind);
    }
}

// Where the linked curl is the release the table was copied from, every
// entry is its words exactly; elsewhere the table is what stands.
TEST(curlWords, theTableIsTheLinkedCurlsOwnOn7881) {
    if (curl_version_info(CURLVERSION_NOW)->version_num != 0x075801) {
        GTEST_SKIP() << "linked curl is " << curl_version_info(CURLVERSION_NOW)->version;
    }
    for (const wordedCode& c : worded) {
        EXPECT_EQ(curlError(c.code).message(), curl_easy_strerror(c.code)) << c.code;
    }
}

TEST(curlWords, aCodeOutsideTheTableHasAFixedText) {
    for (const CURLcode code : {CURLE_OK, CURLE_LOGIN_DENIED, CURLE_TOO_MANY_REDIRECTS,
                                static_cast<CURLcode>(CURL_LAST + 5)}) {
        const base::error e = curlError(code);
        EXPECT_EQ(e.message(), "transfer failed (curl code " + std::to_string(code) + ")");
        EXPECT_EQ(e.kind(), errorKind::transport);
    }
}

struct easyHandle {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// Causes as the exchange gives them, after "Op \"URL\": ", with their kinds.
TEST(clientCauses, areWordedAndKindedWhereTheyAreBorn) {
    const std::unique_ptr<CURL, easyHandle> easy(curl_easy_init());
    ASSERT_TRUE(easy);
    const targetURL target{true, "mcp.example", "443"};
    const struct {
        const char* name;
        base::error cause;
        std::string_view text;
        errorKind kind;
    } cases[] = {
        {"headers time limit",
         transportCause(CURLE_OPERATION_TIMEDOUT, easy.get(), target, "", "", 0),
         "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
         errorKind::timeout},
        {"body time limit", bodyCause(CURLE_OPERATION_TIMEDOUT, "Operation timed out after 300 ms"),
         "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
         errorKind::timeout},
        {"certificate",
         transportCause(CURLE_PEER_FAILED_VERIFICATION, easy.get(), target, "",
                        "SSL certificate problem: unable to get local issuer certificate\n", 0),
         "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: unable to "
         "get local issuer certificate",
         errorKind::transport},
        {"no proxy by that name",
         transportCause(CURLE_COULDNT_RESOLVE_PROXY, easy.get(), target,
                        "http://proxy.invalid:3128", "", 0),
         "proxyconnect tcp: dial tcp: lookup proxy.invalid: no such host", errorKind::transport},
        {"no host by that name",
         transportCause(CURLE_COULDNT_RESOLVE_HOST, easy.get(), target, "", "", 0),
         "dial tcp: lookup mcp.example: no such host", errorKind::transport},
        {"nothing written yet",
         transportCause(CURLE_SEND_ERROR, easy.get(), target, "", "Send failure: Broken pipe", 0),
         "failed sending data to the peer: send failure: Broken pipe", errorKind::transport},
        {"closed before the head", transportCause(CURLE_GOT_NOTHING, easy.get(), target, "", "", 0),
         "EOF (the request was sent; its outcome is unknown)", errorKind::transport},
        {"a code outside the table",
         transportCause(CURLE_LOGIN_DENIED, easy.get(), target, "", "", 0),
         "transfer failed (curl code 67)", errorKind::transport},
        {"bad chunk, curl's words",
         bodyCause(CURLE_RECV_ERROR, "Illegal or missing hexadecimal sequence in chunked-encoding"),
         "failure when receiving data from the peer: illegal or missing hexadecimal sequence in "
         "chunked-encoding",
         errorKind::protocol},
        {"bad chunk line end, curl's words",
         bodyCause(CURLE_RECV_ERROR, "Malformed encoding found in chunked-encoding"),
         "failure when receiving data from the peer: illegal or missing hexadecimal sequence in "
         "chunked-encoding",
         errorKind::protocol},
        {"trailer refused by curl's store of fields",
         bodyCause(CURLE_BAD_FUNCTION_ARGUMENT, "Failed reading the chunked-encoded stream"),
         "failure when receiving data from the peer: illegal or missing hexadecimal sequence in "
         "chunked-encoding",
         errorKind::protocol},
        {"body cut short", bodyCause(CURLE_PARTIAL_FILE, "transfer closed with 90 bytes remaining"),
         "unexpected EOF", errorKind::transport},
        {"coding",
         bodyCause(CURLE_BAD_CONTENT_ENCODING, "Error while processing content unencoding"),
         "unrecognized or bad HTTP Content or Transfer-Encoding: error while processing content "
         "unencoding",
         errorKind::protocol},
        {"send", sendCause(EPIPE), "failed sending data to the peer: send failure: Broken pipe",
         errorKind::transport},
        {"receive, once sent", sentCause(receiveCause(ECONNRESET)),
         "failure when receiving data from the peer: recv failure: Connection reset by peer (the "
         "request was sent; its outcome is unknown)",
         errorKind::transport},
        {"refused", dialCause("127.0.0.1", "1", dialStep::connect, ECONNREFUSED),
         "dial tcp 127.0.0.1:1: connect: connection refused", errorKind::transport},
        {"no descriptor", dialCause("::1", "80", dialStep::socket, EMFILE),
         "dial tcp [::1]:80: socket: too many open files", errorKind::transport},
        {"headers time limit, own transport", headersTimeoutCause(),
         "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
         errorKind::timeout},
        {"not HTTP/1.x", malformedAnswerCause(), "weird server reply", errorKind::protocol},
        {"HTTP/0.9", http09Cause(), "unsupported protocol: received HTTP/0.9 when not allowed",
         errorKind::protocol},
        {"101", switchingProtocolsCause(),
         "unsupported protocol: 101 Switching Protocols, which was not asked for",
         errorKind::protocol},
        {"status", badStatusCause(),
         "unsupported protocol: unsupported response code in HTTP response", errorKind::protocol},
        {"transfer coding", transferCodingCause(" gzip "),
         "unrecognized or bad HTTP Content or Transfer-Encoding: unsupported transfer coding "
         "\"gzip\"",
         errorKind::protocol},
        {"bad chunk, own transport", badChunkCause(),
         "failure when receiving data from the peer: illegal or missing hexadecimal sequence in "
         "chunked-encoding",
         errorKind::protocol},
        {"gzip", badCodingCause(), "unrecognized or bad HTTP Content or Transfer-Encoding",
         errorKind::protocol},
        {"head bound", headTooLargeCause(), "response head longer than 65536 bytes",
         errorKind::protocol},
        {"inflate bound", inflatedTooLargeCause(100000), "inflated body longer than 100000 bytes",
         errorKind::protocol},
        {"memory", outOfMemoryCause(), "out of memory", errorKind::system},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.cause.message(), c.text);
        EXPECT_EQ(c.cause.kind(), c.kind);
        const base::error shown = failure("Post", "https://u:secret@mcp.example/mcp", c.cause);
        EXPECT_EQ(shown.message(),
                  "Post \"https://u:xxxxx@mcp.example/mcp\": " + std::string(c.text));
        EXPECT_EQ(shown.kind(), c.kind);
    }
}

TEST(clientCauses, unusableURLsAreConfigErrors) {
    for (const std::string_view url : {"x://h/", "http:///path", "http://h/\x7f", ":nothing"}) {
        const auto checked = checkTarget("Post", url);
        ASSERT_FALSE(checked) << url;
        EXPECT_EQ(checked.error().kind(), errorKind::config) << checked.error().message();
    }
}

}  // namespace
}  // namespace tavrin::http::outbound
