// The MCP endpoint, "/mcp" (with TAVRIN_MCP_FACE): tavrin serves MCP clients
// over Streamable HTTP in front of the MCP server it holds one session (or
// one pipe) with. Each client has a session of tavrin's own
// (session_table.hpp): tavrin answers its initialize with the server's
// serverInfo, capabilities and instructions from tavrin's own handshake, in
// a revision negotiated with that client (downstream_revision.hpp), and
// answers ping itself; every other request goes to the server under an id
// of tavrin's and its answer back under the client's id, as one JSON body.
// A client's notifications/cancelled reaches the server under tavrin's id
// for that request; its other notifications are taken (202) and go no
// further, tavrin having made the handshake itself. GET opens the session's
// own stream, an event stream held open (405 when the session has one open
// already), on which the server's notifications that a list changed reach
// every session (session_table.hpp).
//
// The head check (admitFace) refuses before any body is read: a Host that
// is no loopback name or address when tavrin listens on a loopback address
// (403, against DNS rebinding), then, as on /query, an Origin not listed
// (403; a listed origin's preflight is answered, allowing the MCP headers
// too) and a missing API token (401). The handler's refusals are JSON-RPC
// errors: a bad MCP-Protocol-Version, a request other than initialize
// without Mcp-Session-Id, a message that does not parse or is no JSON-RPC
// request or notification, a batch but in a revision that has them (400;
// there its members are served in turn, their answers in one array); an
// unknown or ended session
// (404); too many sessions (503); a body over the message bound (413).
//
// Thread rules: a request is served on its connection's loop up to its
// session; what touches the session runs on the session's loop (its
// identifier names it), reached by posting there and resumed back, so no
// session state is shared between threads; the exchange with the server
// runs on the connection's loop, which tells the session's loop the id it
// went under and when it was answered by posts that nothing waits for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "face/session_table.hpp"
#include "http/message.hpp"
#include "mcp/client.hpp"
#include "query/token_holder.hpp"

namespace tavrin::face {

// What the endpoint is bound to at start-up; lives for the whole process.
struct faceBinding {
    mcp::mcpClient* client = nullptr;
    sessionTable* sessions = nullptr;
    std::shared_ptr<const query::tokenHolder> apiToken;  // none: no token asked for
    std::vector<std::string> corsOrigins;                // as /query takes them
    // tavrin listens on a loopback address: a request's Host must name one.
    bool loopbackHosts = false;
    std::size_t maxMessageBytes = mcp::defaultMaxMessageBytes;
};

// Whether a listen address ("host:port") is a loopback one: "localhost",
// 127.0.0.0/8 or [::1]; an empty host (every interface) is not.
bool loopbackListener(std::string_view listenAddress);

// The route's head check, before the body is read (see above).
bool admitFace(const http::request& req, http::response& res, const faceBinding& binding);

// Serves a request that admitFace let through.
boost::asio::awaitable<void> handleFace(const http::request& req, http::response& res,
                                        const faceBinding& binding);

}  // namespace tavrin::face
