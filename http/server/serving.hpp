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

// Waits for the next request on conn, holding no exchange; drops conn when
// the loop is shutting down.
void park(std::unique_ptr<connection> conn);
// Goes on once a parked connection's read completed: serves what it read,
// or drops conn on ec.
void woken(std::unique_ptr<connection> conn, const boost::system::error_code& ec);

// Serves the requests buffered in conn's exchange one after another, in
// place, while each is whole and its handler immediate; parks conn once the
// buffer is empty; hands conn to a coroutine for anything that waits.
void serveBuffered(std::unique_ptr<connection> conn);

// For a clean path in ex's request, the route (nullptr, with a 404 in ex's
// response, when there is none); otherwise nullptr with the redirect to the
// clean path. Notes in ex which route's counters the answer goes to.
const routeTable::route* routeFor(const loopState& loop, exchange& ex);

// Runs h on conn's exchange; false, after the panic diagnostic, when it threw.
bool runImmediate(const immediateHandler& h, const connection& conn);
void reportPanic(const connection& conn, std::string_view fault);

// Writes the answer for the request and response in conn's exchange. True
// when it went out at once and conn is kept for the next request; otherwise
// conn has been handed on (to the rest of the write, to a lingering close)
// or dropped.
bool answer(std::unique_ptr<connection>& conn);

// Sends a fixed answer, then closes the connection once the peer is done
// sending.
void reject(std::unique_ptr<connection> conn, std::string_view text);
// Rejects with the answer for the parse error ec (400, 413 or 431), or
// closes when the peer went away or stopped short.
void refuse(std::unique_ptr<connection> conn, const boost::beast::error_code& ec);

}  // namespace tavrin::http::serving
