#include "http/client/errors.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "http/client/answer_parser.hpp"
#include "http/client/url.hpp"
#include "http/client/url_redaction.hpp"
#include "text/text.hpp"

namespace tavrin::http::outbound {

namespace {

using base::errorKind;

// One row of the table below. The text is a view, so it must point at something that outlives the
// table, as the string literals there do.
struct curlWords {
    CURLcode code;
    errorKind kind;
    std::string_view text;
};

// The codes an http or https transfer of ours can end with, through an
// HTTP, HTTPS or SOCKS proxy or none (FTP, SSH, LDAP and the other protocols
// are never allowed, nor redirects, ranges, client certificates of our own
// or a progress callback), in curl 7.88.1's words, each of the kind of
// failure it stands for.
constexpr std::array<curlWords, 25> curlTable{{
    {CURLE_UNSUPPORTED_PROTOCOL, errorKind::protocol, "Unsupported protocol"},
    {CURLE_FAILED_INIT, errorKind::system, "Failed initialization"},
    {CURLE_URL_MALFORMAT, errorKind::config, "URL using bad/illegal format or missing URL"},
    {CURLE_NOT_BUILT_IN, errorKind::system,
     "A requested feature, protocol or option was not found built-in in this libcurl due to a "
     "build-time decision."},
    {CURLE_COULDNT_RESOLVE_PROXY, errorKind::transport, "Couldn't resolve proxy name"},
    {CURLE_COULDNT_RESOLVE_HOST, errorKind::transport, "Couldn't resolve host name"},
    {CURLE_COULDNT_CONNECT, errorKind::transport, "Couldn't connect to server"},
    {CURLE_WEIRD_SERVER_REPLY, errorKind::protocol, "Weird server reply"},
    {CURLE_HTTP2, errorKind::protocol, "Error in the HTTP2 framing layer"},
    {CURLE_PARTIAL_FILE, errorKind::transport, "Transferred a partial file"},
    {CURLE_WRITE_ERROR, errorKind::system, "Failed writing received data to disk/application"},
    {CURLE_OUT_OF_MEMORY, errorKind::system, "Out of memory"},
    {CURLE_OPERATION_TIMEDOUT, errorKind::timeout, "Timeout was reached"},
    {CURLE_SSL_CONNECT_ERROR, errorKind::transport, "SSL connect error"},
    {CURLE_GOT_NOTHING, errorKind::transport, "Server returned nothing (no headers, no data)"},
    {CURLE_SEND_ERROR, errorKind::transport, "Failed sending data to the peer"},
    {CURLE_RECV_ERROR, errorKind::transport, "Failure when receiving data from the peer"},
    {CURLE_PEER_FAILED_VERIFICATION, errorKind::transport,
     "SSL peer certificate or SSH remote key was not OK"},
    {CURLE_BAD_CONTENT_ENCODING, errorKind::protocol,
     "Unrecognized or bad HTTP Content or Transfer-Encoding"},
    {CURLE_SEND_FAIL_REWIND, errorKind::transport,
     "Send failed since rewinding of the data stream failed"},
    {CURLE_SSL_CACERT_BADFILE, errorKind::config,
     "Problem with the SSL CA cert (path? access rights?)"},
    {CURLE_SSL_SHUTDOWN_FAILED, errorKind::transport, "Failed to shut down the SSL connection"},
    {CURLE_HTTP2_STREAM, errorKind::protocol, "Stream error in the HTTP/2 framing layer"},
    {CURLE_PROXY, errorKind::transport, "proxy handshake error"},
    {CURLE_SSL_CLIENTCERT, errorKind::transport, "SSL Client Certificate required"},
}};

// Used while no answer head has arrived, when the server may not have answered at all.
constexpr std::string_view awaitingHeadersTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
// Used once the head is in and the body was cut short by the deadline.
constexpr std::string_view readingBodyTimeout =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// Compares ASCII ranges rather than asking the locale, so texts come out the same under any locale
// setting.
bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}

// Causes read as one sentence after a colon, so a capital that only starts a
// sentence is lowered; initialisms such as "SSL" keep theirs.
std::string lowerFirst(std::string_view s) {
    std::string out(s);
    // Looks at the second character to tell a word from an initialism: "Couldn't connect to
    // server" becomes "couldn't connect to server", while "SSL connect error" stays as it is. A
    // lone capital counts as a word and is lowered.
    if (!out.empty() && isUpper(out[0]) && (out.size() == 1 || !isUpper(out[1]))) {
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
    }
    return out;
}

// A colon in the host can only mean an IPv6 address here, which needs brackets to keep its colons
// apart from the port's: "::1" and "443" give "[::1]:443". The host must come without brackets, or
// they would be doubled.
std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    return out.append(":").append(port);
}

// Takes the kind and leading words from curlError and appends the detail, each with its first
// letter lowered. CURLE_SEND_ERROR with "Send failure: Broken pipe" reads "failed sending data to
// the peer: send failure: Broken pipe"; only the first letter of the detail changes.
base::error curlText(CURLcode code, std::string_view detail) {
    const base::error named = curlError(code);
    std::string text = lowerFirst(named.message());
    // Line ends are dropped before the emptiness test, so a detail made of nothing but them adds
    // no dangling colon.
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
        detail.remove_suffix(1);
    }
    if (!detail.empty()) text.append(": ").append(lowerFirst(detail));
    return base::error(named.kind(), std::move(text));
}

std::string errnoText(int err) {
    // The text is copied at once into a string, since a later strerror call may overwrite its
    // buffer.
    return lowerFirst(std::strerror(err));
}

// An address as text for messages; the port is empty when a proxy URL did not parse.
struct hostPort {
    std::string host;
    std::string port;
};

// Proxy URLs come from selectProxy, which always names the port.
hostPort proxyAddress(std::string_view proxy) {
    const auto parsed = parseURLReference(proxy);
    if (!parsed) return {std::string(proxy), {}};
    return {parsed->host_address(), std::string(parsed->port())};
}

// The address curl last tried, else the one it was asked for.
base::error dialText(CURL* easy, const hostPort& intended, std::string_view detail,
                     int socketErrno) {
    // These start values stand if curl has nothing to report, and then the intended address is
    // named instead.
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    // Address and port are taken together or not at all, so a message never mixes curl's address
    // with the intended port.
    const bool tried = ip != nullptr && *ip != '\0' && port > 0;
    const std::string host = tried ? std::string(ip) : intended.host;
    const std::string portText = tried ? std::to_string(port) : intended.port;
    // A socket that could not be opened never got as far as connecting, so its errno goes before
    // whatever curl recorded and the step is named "socket".
    if (socketErrno != 0) return dialCause(host, portText, dialStep::socket, socketErrno);
    if (osErrno != 0)
        return dialCause(host, portText, dialStep::connect, static_cast<int>(osErrno));
    // Without an OS error curl's own words say more than a guess would.
    return base::error(
        errorKind::transport,
        "dial tcp " + joinHostPort(host, portText) + ": connect: " +
            (detail.empty() ? std::string("connection refused") : lowerFirst(std::string(detail))));
}

// Whether any of the request's head went out on the transfer's connections.
bool requestWritten(CURL* easy) {
    // Stays 0 if curl cannot tell, which counts as nothing written.
    long headBytes = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &headBytes);
    return headBytes > 0;
}

}  // namespace

// Lowers the whole method, then raises its first letter if that is one: "GET" becomes "Get". An
// empty method stays empty.
std::string errorOp(std::string_view method) {
    std::string op = text::toLower(method);
    if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
    return op;
}

base::error failure(std::string_view op, std::string_view url, base::error cause) {
    std::string what(op);
    what.append(" \"").append(redactedURL(url)).append("\"");
    return base::error(what, std::move(cause));
}

base::result<targetURL> checkTarget(std::string_view op, std::string_view url) {
    auto parsed = parseURLReference(url);
    if (!parsed) {
        return std::unexpected(
            base::error("parse \"" + redactedURL(url) + "\"", std::move(parsed.error())));
    }
    const auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
        return std::unexpected(
            failure(op, url,
                    base::error(errorKind::config, "unsupported protocol scheme \"" +
                                                       text::toLower(parsed->scheme()) + "\"")));
    }
    if (parsed->encoded_host().empty()) {
        return std::unexpected(
            failure(op, url, base::error(errorKind::config, "http: no Host in request URL")));
    }
    targetURL target;
    target.https = scheme == boost::urls::scheme::https;
    target.host = parsed->host_address();
    target.port = parsed->port();
    if (target.port.empty()) target.port = target.https ? "443" : "80";
    return target;
}

// A code outside the table still gets an error, of kind transport and with its number in the text,
// so a new code degrades to a less telling message rather than none.
base::error curlError(CURLcode code) {
    for (const curlWords& w : curlTable) {
        if (w.code == code) return base::error(w.kind, std::string(w.text));
    }
    return base::error(errorKind::transport, "transfer failed (curl code " +
                                                 std::to_string(static_cast<int>(code)) + ")");
}

// Explains a transfer that ended before a whole answer head came. Where the request may have
// reached the server the cause goes through sentCause, so the reader knows that repeating it could
// act twice. An empty proxy means a direct connection.
base::error transportCause(CURLcode code, CURL* easy, const targetURL& target,
                           std::string_view proxy, std::string_view detail, int socketErrno) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            // With a proxy it is the proxy that curl was connecting to, so its address is the
            // fallback, and the prefix keeps the failure from being blamed on the target.
            if (!proxy.empty()) {
                return base::error("proxyconnect tcp",
                                   dialText(easy, proxyAddress(proxy), detail, socketErrno));
            }
            return dialText(easy, {target.host, target.port}, detail, socketErrno);
        case CURLE_COULDNT_RESOLVE_HOST:
            return lookupCause(target.host);
        case CURLE_COULDNT_RESOLVE_PROXY:
            return base::error("proxyconnect tcp", lookupCause(proxyAddress(proxy).host));
        case CURLE_OPERATION_TIMEDOUT:
            return headersTimeoutCause();
        // The request went out and the connection ended without a whole
        // answer head; on a reused connection curl would send it again, but
        // cannot rewind its body (see curl_hop.cpp), which ends it here instead.
        case CURLE_OK:
        case CURLE_GOT_NOTHING:
            return sentCause(eofCause());
        case CURLE_SEND_FAIL_REWIND: {
            // A reset that ended the reused connection is still known.
            long osErrno = 0;
            // The code itself speaks only of the rewind, so the errno decides between naming the
            // reset and a plain EOF.
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
            return sentCause(osErrno == ECONNRESET ? receiveCause(ECONNRESET) : eofCause());
        }
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            // These codes can also come before any request byte is out, and then nothing may be
            // said of a sent request.
            return requestWritten(easy) ? sentCause(curlText(code, detail))
                                        : curlText(code, detail);
        default:
            return curlText(code, detail);
    }
}

base::error bodyCause(CURLcode code, std::string_view detail) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return bodyTimeoutCause();
        // Curl names chunked framing it cannot read in several ways (a bad
        // size, a bad line end, a trailer too long for it); the client's own
        // transport names them all in the first.
        case CURLE_RECV_ERROR:
            if (detail.find("chunked-encoding") != std::string_view::npos) return badChunkCause();
            return unexpectedEOFCause();
        // A trailer line its store of fields refuses (no colon, a NUL).
        case CURLE_BAD_FUNCTION_ARGUMENT:
            if (detail.find("chunked-encoded") != std::string_view::npos) return badChunkCause();
            return curlText(code, detail);
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2_STREAM:
            return unexpectedEOFCause();
        default:
            return curlText(code, detail);
    }
}

base::error headTooLargeCause() {
    return base::error(errorKind::protocol, "response head longer than " +
                                                std::to_string(maxAnswerHeadBytes) + " bytes");
}

base::error outOfMemoryCause() {
    return base::error(errorKind::system, "out of memory");
}

base::error dialCause(std::string_view host, std::string_view port, dialStep step, int err) {
    return base::error(errorKind::transport,
                       "dial tcp " + joinHostPort(host, port) +
                           (step == dialStep::socket ? ": socket: " : ": connect: ") +
                           errnoText(err));
}

base::error lookupCause(std::string_view host) {
    return base::error(errorKind::transport,
                       "dial tcp: lookup " + std::string(host) + ": no such host");
}

base::error headersTimeoutCause() {
    return base::error(errorKind::timeout, std::string(awaitingHeadersTimeout));
}

base::error bodyTimeoutCause() {
    return base::error(errorKind::timeout, std::string(readingBodyTimeout));
}

// Worded as curl words a failed send or receive.
base::error sendCause(int err) {
    // The prefix imitates curl's own detail, so a failure found without curl reads like one
    // reported by it.
    return curlText(CURLE_SEND_ERROR, std::string("Send failure: ") + std::strerror(err));
}

base::error receiveCause(int err) {
    return curlText(CURLE_RECV_ERROR, std::string("Recv failure: ") + std::strerror(err));
}

base::error eofCause() {
    return base::error(errorKind::transport, "EOF");
}

base::error sentCause(base::error cause) {
    // Builds one flat message and keeps the cause's kind, so a timeout or protocol error is still
    // recognised as such. Each call adds the note again, so a cause should pass through once.
    return base::error(cause.kind(),
                       cause.message() + " (the request was sent; its outcome is unknown)");
}

base::error unexpectedEOFCause() {
    return base::error(errorKind::transport, "unexpected EOF");
}

base::error malformedAnswerCause() {
    // With no detail only the table's words remain: "weird server reply", of kind protocol.
    return curlText(CURLE_WEIRD_SERVER_REPLY, {});
}

base::error badCodingCause() {
    return curlText(CURLE_BAD_CONTENT_ENCODING, {});
}

base::error http09Cause() {
    return curlText(CURLE_UNSUPPORTED_PROTOCOL, "Received HTTP/0.9 when not allowed");
}

base::error switchingProtocolsCause() {
    // The detail starts with a digit, which lowerFirst leaves alone.
    return curlText(CURLE_UNSUPPORTED_PROTOCOL, "101 Switching Protocols, which was not asked for");
}

base::error badStatusCause() {
    return curlText(CURLE_UNSUPPORTED_PROTOCOL, "Unsupported response code in HTTP response");
}

base::error transferCodingCause(std::string_view coding) {
    // The coding is trimmed before it is quoted, so blanks around it in a header do not show up
    // inside the quotes.
    return curlText(CURLE_BAD_CONTENT_ENCODING,
                    "unsupported transfer coding \"" + std::string(text::trimSpace(coding)) + "\"");
}

// A chunk size that does not read is the answer's fault, whatever curl calls it.
base::error badChunkCause() {
    // Built only for its wording: the table gives this code the kind transport, so the message is
    // moved into a new error of kind protocol.
    const base::error words =
        curlText(CURLE_RECV_ERROR, "Illegal or missing hexadecimal sequence in chunked-encoding");
    return base::error(errorKind::protocol, words.message());
}

// The bound is the caller's and counts bytes after inflation, so a small compressed body can
// exceed it.
base::error inflatedTooLargeCause(std::size_t bound) {
    return base::error(errorKind::protocol,
                       "inflated body longer than " + std::to_string(bound) + " bytes");
}

}  // namespace tavrin::http::outbound
