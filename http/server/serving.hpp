// How a connection is served in place (the coroutine side is awaiting.hpp). A
// function taking the connection by value or by non-const reference to its
// owner may keep it (to write, read or wait on), hand it on, or drop it, which
// closes it. Internal to the HTTP server; on the connection's loop thread.
#pragma once

#include <boost/beast/core/error.hpp>
#include <memory>
#include <string_view>

#include "http/server/loop_state.hpp"

namespace tavrin::http::serving {

// Waits for the next request on conn, holding no exchange, parked as kept
// alive unless it is parked already; drops conn when the loop is shutting
// down.
void park(std::unique_ptr<connection> conn);
// Goes on once a parked connection's read completed: serves what it read,
// or drops conn on ec.
void woken(std::unique_ptr<connection> conn, const boost::system::error_code& ec);

// Serves the requests buffered in conn's exchange one after another, in
// place, while each is whole and its handler immediate; parks conn once the
// buffer is empty; hands conn to a coroutine for anything that waits.
void serveBuffered(std::unique_ptr<connection> conn);

enum class progress {
    whole,     // the request is whole: dispatch it
    more,      // more of it must arrive; its head has been admitted once complete
    answered,  // answered from the head; conn is kept for the next request
    gone,      // conn has been handed on with an answer, or dropped
};

// What follows the parse of a request, in one order however its bytes
// arrive (all at once, in place; in pieces, in serveRest): feeds the bytes
// buffered in conn's exchange to its reader and takes the request as far as
// they go. A refused parse is answered (400, 413, 431). A head just
// completed is refused (400) when unsound or when its target does not
// parse; otherwise its keep-alive wish and its route (404, 307; the
// counters it goes to) are noted. A body that nothing would read is not
// parsed: a path without a route is answered at once, and a route that
// reads none refuses it (413). Then the route's head check may answer it
// before any of its body is parsed; then the body that came along with it
// is parsed. The caller dispatches a whole request, or waits for more
// within the request's limits (serveRest, awaiting.hpp).
progress advanceRequest(std::unique_ptr<connection>& conn);

// Serves the whole request in conn's exchange by its route. True when it was
// answered at once and conn is kept for the next request; otherwise conn
// has been handed on (to a waiting handler, to the rest of a write) or
// dropped.
bool dispatch(std::unique_ptr<connection>& conn);

void reportPanic(const connection& conn, std::string_view fault);

// Writes the answer for the request and response in conn's exchange. True
// when it went out at once and conn is kept for the next request; otherwise
// conn has been handed on (to the rest of the write, to a lingering close)
// or dropped. A request answered before its body was read closes conn.
bool answer(std::unique_ptr<connection>& conn);

// Ends an answer that its handler sent as it went (responseStream): counts
// and logs it, then closes conn once the peer is done sending.
void endStreamed(std::unique_ptr<connection> conn);

// Sends a fixed answer, then closes the connection once the peer is done
// sending (or has not been within the request timeout).
void reject(std::unique_ptr<connection> conn, std::string_view text);
// Rejects with the answer for the parse error ec (400, 413 or 431), or
// closes when the peer went away or stopped short.
void refuse(std::unique_ptr<connection> conn, const boost::beast::error_code& ec);

}  // namespace tavrin::http::serving
