// The HTTP client's failures, private to the client, each born here with its
// kind: the target URL's checks before anything is sent, the causes of
// transport and body failures read from a finished curl transfer, and the
// same causes for the client's own plain-HTTP transport, worded alike. Curl's
// result codes are worded from a table of our own (curl 7.88.1's words for
// them), so a curl release that rewords its messages changes none of ours;
// only the detail curl writes into a transfer's error buffer is its own.
// Pure apart from reading the transfer's information; callable from any
// thread.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrin::http::outbound {

struct targetURL {
    bool https = false;
    std::string host;  // without brackets for IPv6
    std::string port;  // the default port when the URL names none
};

// The method as it stands in error texts: first letter upper case ("Post").
std::string errorOp(std::string_view method);

// The failure of an exchange: "Op \"url\": cause", the URL's password masked,
// of the cause's kind; every error text that shows a URL is this or
// checkTarget's parse error.
base::error failure(std::string_view op, std::string_view url, base::error cause);

// Checks that url parses and is an http or https URL with a host. The parse
// error shows the URL with its password masked.
base::result<targetURL> checkTarget(std::string_view op, std::string_view url);

// A curl result code as curl 7.88.1 words it ("Couldn't connect to server"),
// of the kind of failure it stands for; a code a transfer of ours cannot end
// with is "transfer failed (curl code N)", of kind transport.
base::error curlError(CURLcode code);

// Why a transfer ended before the final answer's headers were complete.
// proxy is the proxy used, empty when direct; detail is curl's error buffer;
// socketErrno is why the last attempt to open a socket failed, or 0.
base::error transportCause(CURLcode code, CURL* easy, const targetURL& target,
                           std::string_view proxy, std::string_view detail, int socketErrno);

// Why reading the final answer's body failed.
base::error bodyCause(CURLcode code, std::string_view detail);

// The cause for a head beyond that bound: "response head longer than 65536 bytes".
base::error headTooLargeCause();
// A hop that could not have the memory it needs.
base::error outOfMemoryCause();

// The causes of the plain-HTTP transport; err is an errno value.
enum class dialStep { socket, connect };
// "dial tcp 127.0.0.1:1: connect: connection refused"
base::error dialCause(std::string_view host, std::string_view port, dialStep step, int err);
// "dial tcp: lookup name: no such host"
base::error lookupCause(std::string_view host);
base::error headersTimeoutCause();
base::error bodyTimeoutCause();
base::error sendCause(int err);
base::error receiveCause(int err);
// An answer that is not HTTP/1.x.
base::error malformedAnswerCause();
// A gzip body that does not inflate.
base::error badCodingCause();
// Answers the client refuses, worded as curl words them where it refuses
// them too: no status line (HTTP/0.9), a 101, a status outside 100 to 599,
// a transfer coding other than chunked alone, chunked framing that does not
// read (curl's several wordings of it taken as one), a body that inflates
// past the bound.
base::error http09Cause();
base::error switchingProtocolsCause();
base::error badStatusCause();
base::error transferCodingCause(std::string_view coding);
base::error badChunkCause();
base::error inflatedTooLargeCause(std::size_t bound);
// "EOF": the connection ended before a whole answer head.
base::error eofCause();
// A cause met once the request, or any byte of it, was written: the server
// may have acted on it, so it is never sent again, and the text says so.
base::error sentCause(base::error cause);
// "unexpected EOF": the connection ended inside the body.
base::error unexpectedEOFCause();

}  // namespace tavrin::http::outbound
