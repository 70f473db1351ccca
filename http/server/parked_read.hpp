// The read an idle connection waits on: a wait for its socket to turn
// readable, then a read of what arrived into the loop's scratch buffer. The
// wait's operation lives in a small block inside the connection, so parking
// allocates nothing and an idle connection holds no buffer. Internal to the
// HTTP server; on the connection's loop thread.
#pragma once

#include <cstddef>
#include <memory>

namespace tavrin::http::serving {

class connection;

// Where Asio keeps a parked connection's one outstanding wait (through the
// wait handler's associated allocator): just big enough for that operation
// as Boost 1.81 builds it (tests/http/server/park_allocation_test.cpp
// shows parking allocates nothing).
struct parkRoom {
    alignas(std::max_align_t) std::byte bytes[96];
};

// Waits on conn's socket, conn holding no exchange; the wait owns conn until
// it completes. Then, with the bytes read in a fresh exchange of conn's, or
// with the error (the peer's end of stream, a reset, the socket closed),
// calls woken (serving.hpp). When the loop is destroyed first, conn is
// destroyed with the wait.
void parkRead(std::unique_ptr<connection> conn);

}  // namespace tavrin::http::serving
