#include "http/client/errors.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>

#include "http/client/answer_parser.hpp"
#include "http/client/url_redaction.hpp"
#include "text/text.hpp"

namespace tavrin::http::detail {

namespace {

constexpr std::string_view awaitingHeadersTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr std::string_view readingBodyTimeout =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}

// Causes read as one sentence after a colon, so a capital that only starts a
// sentence is lowered; initialisms such as "SSL" keep theirs.
std::string lowerFirst(std::string_view s) {
    std::string out(s);
    if (!out.empty() && isUpper(out[0]) && (out.size() == 1 || !isUpper(out[1]))) {
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
    }
    return out;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    return out.append(":").append(port);
}

std::string curlText(CURLcode code, std::string_view detail) {
    std::string text = lowerFirst(curl_easy_strerror(code));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
        detail.remove_suffix(1);
    }
    if (!detail.empty()) text.append(": ").append(lowerFirst(detail));
    return text;
}

std::string errnoText(int err) {
    return lowerFirst(std::strerror(err));
}

bool isAlpha(char c) {
    return isUpper(c) || (c >= 'a' && c <= 'z');
}

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool isScheme(std::string_view s) {
    if (s.empty() || !isAlpha(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

// Reasons worded as the common URL parsers word them; the rest is generic.
std::string parseReason(std::string_view url) {
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return "invalid control character in URL";
    }
    if (url.starts_with(':')) return "missing protocol scheme";
    const std::string_view firstSegment = url.substr(0, url.find_first_of("/?#"));
    if (const auto colon = firstSegment.find(':');
        colon != std::string_view::npos && !isScheme(firstSegment.substr(0, colon))) {
        return "first path segment in URL cannot contain colon";
    }
    if (url.find(' ') != std::string_view::npos) return "invalid character \" \" in URL";
    return "invalid URL syntax";
}

struct hostPort {
    std::string host;
    std::string port;
};

// Proxy URLs come from selectProxy, which always names the port.
hostPort proxyAddress(std::string_view proxy) {
    const auto parsed = boost::urls::parse_uri_reference(proxy);
    if (!parsed) return {std::string(proxy), {}};
    return {parsed->host_address(), std::string(parsed->port())};
}

// The address curl last tried, else the one it was asked for.
std::string dialText(CURL* easy, const hostPort& intended, std::string_view detail,
                     int socketErrno) {
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    const bool tried = ip != nullptr && *ip != '\0' && port > 0;
    const std::string host = tried ? std::string(ip) : intended.host;
    const std::string portText = tried ? std::to_string(port) : intended.port;
    if (socketErrno != 0) return dialCause(host, portText, dialStep::socket, socketErrno);
    if (osErrno != 0)
        return dialCause(host, portText, dialStep::connect, static_cast<int>(osErrno));
    // Without an OS error curl's own words say more than a guess would.
    return "dial tcp " + joinHostPort(host, portText) + ": connect: " +
           (detail.empty() ? std::string("connection refused") : lowerFirst(std::string(detail)));
}

// Whether any of the request's head went out on the transfer's connections.
bool requestWritten(CURL* easy) {
    long headBytes = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &headBytes);
    return headBytes > 0;
}

}  // namespace

std::string errorOp(std::string_view method) {
    std::string op = text::toLower(method);
    if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
    return op;
}

base::error failure(std::string_view op, std::string_view url, std::string cause) {
    std::string what(op);
    what.append(" \"").append(redactedURL(url)).append("\"");
    return base::error(what, base::error(std::move(cause)));
}

base::result<targetURL> checkTarget(std::string_view op, std::string_view url) {
    const auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) {
        return std::unexpected(
            base::error("parse \"" + redactedURL(url) + "\"", base::error(parseReason(url))));
    }
    const auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
        return std::unexpected(failure(
            op, url, "unsupported protocol scheme \"" + text::toLower(parsed->scheme()) + "\""));
    }
    if (parsed->encoded_host().empty()) {
        return std::unexpected(failure(op, url, "http: no Host in request URL"));
    }
    targetURL target;
    target.https = scheme == boost::urls::scheme::https;
    target.host = parsed->host_address();
    target.port = parsed->port();
    if (target.port.empty()) target.port = target.https ? "443" : "80";
    return target;
}

std::string transportCause(CURLcode code, CURL* easy, const targetURL& target,
                           std::string_view proxy, std::string_view detail, int socketErrno) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            if (!proxy.empty()) {
                return "proxyconnect tcp: " +
                       dialText(easy, proxyAddress(proxy), detail, socketErrno);
            }
            return dialText(easy, {target.host, target.port}, detail, socketErrno);
        case CURLE_COULDNT_RESOLVE_HOST:
            return lookupCause(target.host);
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "proxyconnect tcp: dial tcp: lookup " + proxyAddress(proxy).host +
                   ": no such host";
        case CURLE_OPERATION_TIMEDOUT:
            return std::string(awaitingHeadersTimeout);
        // The request went out and the connection ended without a whole
        // answer head; on a reused connection curl would send it again, but
        // cannot rewind its body (see client.cpp), which ends it here instead.
        case CURLE_OK:
        case CURLE_GOT_NOTHING:
            return sentCause(eofCause);
        case CURLE_SEND_FAIL_REWIND: {
            // A reset that ended the reused connection is still known.
            long osErrno = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
            return sentCause(osErrno == ECONNRESET ? receiveCause(ECONNRESET)
                                                   : std::string(eofCause));
        }
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return requestWritten(easy) ? sentCause(curlText(code, detail))
                                        : curlText(code, detail);
        default:
            return curlText(code, detail);
    }
}

std::string bodyCause(CURLcode code, std::string_view detail) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return std::string(readingBodyTimeout);
        // Curl names a chunk size it cannot read, in one of two ways; the
        // client's own transport names it in the first.
        case CURLE_RECV_ERROR:
            if (detail.find("chunked-encoding") != std::string_view::npos) return badChunkCause();
            return std::string(unexpectedEOFCause);
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2_STREAM:
            return std::string(unexpectedEOFCause);
        default:
            return curlText(code, detail);
    }
}

std::string headTooLargeCause() {
    return "response head longer than " + std::to_string(maxAnswerHeadBytes) + " bytes";
}

std::string dialCause(std::string_view host, std::string_view port, dialStep step, int err) {
    return "dial tcp " + joinHostPort(host, port) +
           (step == dialStep::socket ? ": socket: " : ": connect: ") + errnoText(err);
}

std::string lookupCause(std::string_view host) {
    return "dial tcp: lookup " + std::string(host) + ": no such host";
}

std::string headersTimeoutCause() {
    return std::string(awaitingHeadersTimeout);
}

std::string bodyTimeoutCause() {
    return std::string(readingBodyTimeout);
}

// Worded as curl words a failed send or receive.
std::string sendCause(int err) {
    return curlText(CURLE_SEND_ERROR, std::string("Send failure: ") + std::strerror(err));
}

std::string receiveCause(int err) {
    return curlText(CURLE_RECV_ERROR, std::string("Recv failure: ") + std::strerror(err));
}

std::string sentCause(std::string_view cause) {
    return std::string(cause).append(" (the request was sent; its outcome is unknown)");
}

std::string malformedAnswerCause() {
    return curlText(CURLE_WEIRD_SERVER_REPLY, {});
}

std::string badCodingCause() {
    return curlText(CURLE_BAD_CONTENT_ENCODING, {});
}

std::string http09Cause() {
    return curlText(CURLE_UNSUPPORTED_PROTOCOL, "Received HTTP/0.9 when not allowed");
}

std::string switchingProtocolsCause() {
    return curlText(CURLE_UNSUPPORTED_PROTOCOL, "101 Switching Protocols, which was not asked for");
}

std::string badStatusCause() {
    return curlText(CURLE_UNSUPPORTED_PROTOCOL, "Unsupported response code in HTTP response");
}

std::string transferCodingCause(std::string_view coding) {
    return curlText(CURLE_BAD_CONTENT_ENCODING,
                    "unsupported transfer coding \"" + std::string(text::trimSpace(coding)) + "\"");
}

std::string badChunkCause() {
    return curlText(CURLE_RECV_ERROR,
                    "Illegal or missing hexadecimal sequence in chunked-encoding");
}

std::string inflatedTooLargeCause(std::size_t bound) {
    return "inflated body longer than " + std::to_string(bound) + " bytes";
}

}  // namespace tavrin::http::detail
