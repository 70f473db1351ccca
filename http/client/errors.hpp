// The texts of the HTTP client's failures, private to the client: the target
// URL's checks before anything is sent, the causes of transport and body
// failures read from a finished curl transfer, and the same causes for the
// client's own plain-HTTP transport, worded alike. Pure apart from reading
// the transfer's information; callable from any thread.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrin::http::detail {

struct targetURL {
    bool https = false;
    std::string host;  // without brackets for IPv6
    std::string port;  // the default port when the URL names none
};

// The method as it stands in error texts: first letter upper case ("Post").
std::string errorOp(std::string_view method);

// The failure of an exchange: "Op \"url\": cause", the URL's password masked;
// every error text that shows a URL is this or checkTarget's parse error.
base::error failure(std::string_view op, std::string_view url, std::string cause);

// Checks that url parses and is an http or https URL with a host. The parse
// error shows the URL with its password masked.
base::result<targetURL> checkTarget(std::string_view op, std::string_view url);

// Why a transfer ended before the final answer's headers were complete.
// proxy is the proxy used, empty when direct; detail is curl's error buffer;
// socketErrno is why the last attempt to open a socket failed, or 0.
std::string transportCause(CURLcode code, CURL* easy, const targetURL& target,
                           std::string_view proxy, std::string_view detail, int socketErrno);

// Why reading the final answer's body failed.
std::string bodyCause(CURLcode code, std::string_view detail);

// The cause for a head beyond that bound: "response head longer than 65536 bytes".
std::string headTooLargeCause();

// The causes of the plain-HTTP transport; err is an errno value.
enum class dialStep { socket, connect };
// "dial tcp 127.0.0.1:1: connect: connection refused"
std::string dialCause(std::string_view host, std::string_view port, dialStep step, int err);
// "dial tcp: lookup name: no such host"
std::string lookupCause(std::string_view host);
std::string headersTimeoutCause();
std::string bodyTimeoutCause();
std::string sendCause(int err);
std::string receiveCause(int err);
// An answer that is not HTTP/1.x.
std::string malformedAnswerCause();
// A gzip body that does not inflate.
std::string badCodingCause();
// Answers the client refuses, worded as curl words them where it refuses
// them too: no status line (HTTP/0.9), a 101, a status outside 100 to 599,
// a transfer coding other than chunked alone, chunked framing that does not
// read (curl's two wordings of a bad chunk size taken as one), a body that
// inflates past the bound.
std::string http09Cause();
std::string switchingProtocolsCause();
std::string badStatusCause();
std::string transferCodingCause(std::string_view coding);
std::string badChunkCause();
std::string inflatedTooLargeCause(std::size_t bound);
inline constexpr std::string_view eofCause = "EOF";
// A cause met once the request, or any byte of it, was written: the server
// may have acted on it, so it is never sent again, and the text says so.
std::string sentCause(std::string_view cause);
inline constexpr std::string_view unexpectedEOFCause = "unexpected EOF";

}  // namespace tavrin::http::detail
