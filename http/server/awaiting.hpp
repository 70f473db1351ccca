// The coroutine side of serving a connection: what cannot be answered in
// place. Each takes the connection over and hands it back to serveBuffered
// (serving.hpp) once it has answered. Internal to the HTTP server; on the
// connection's loop thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "http/server/loop_state.hpp"

namespace tavrin::http::serving {

// Serves the request whose parse began in place in conn's exchange (its
// reader holds what was parsed), reading the rest as it comes and taking
// each read through advanceRequest (serving.hpp), then goes on with
// serveBuffered.
boost::asio::awaitable<void> serveRest(std::unique_ptr<connection> conn);

// Runs a waiting handler for the parsed request in conn's exchange as a
// coroutine of its own, answers once it is done, then goes on with
// serveBuffered.
void runWaiting(std::unique_ptr<connection> conn, const handler& h);

}  // namespace tavrin::http::serving
