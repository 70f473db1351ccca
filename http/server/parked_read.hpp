// The read an idle connection waits on, built on the reactor Asio runs under
// each io_context (epoll, edge-triggered) instead of an asynchronous receive:
// it lives inside the connection, so parking allocates nothing and holds no
// buffer, and it reads into the loop's scratch buffer only once the socket is
// readable (or at once, when the socket may already hold bytes).
//
// Relies on Asio's reactor internals as Boost 1.81 has them (the version
// scripts/install-deps.sh installs). Internal to the HTTP server; on the
// connection's loop thread.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace tavrin::http::serving {

class connection;

// Bound to its loop's own executor type: smaller than a type-erased one, in
// the socket and in every operation waiting on it. It also lets the parked
// read reach the socket's registration with the reactor.
class socketType : public boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                           boost::asio::io_context::executor_type> {
  public:
    using basic_stream_socket::basic_stream_socket;
    explicit socketType(basic_stream_socket&& s) : basic_stream_socket(std::move(s)) {}

    auto& registration() noexcept { return impl_.get_implementation(); }
};

class parkedRead : public boost::asio::detail::reactor_op {
  public:
    parkedRead();
    parkedRead(const parkedRead&) = delete;
    parkedRead& operator=(const parkedRead&) = delete;

    // Waits on conn's socket, conn holding no exchange; the read owns conn
    // until it completes. Then, with the bytes read in a fresh exchange of
    // conn's, or with the error (the peer's end of stream, a reset, the
    // socket closed), calls woken (serving.hpp).
    static void start(std::unique_ptr<connection> conn);

  private:
    static status perform(boost::asio::detail::reactor_op* base);
    static void complete(void* owner, boost::asio::detail::operation* base,
                         const boost::system::error_code& ec, std::size_t bytes);

    connection* owner_ = nullptr;  // while waiting
};

}  // namespace tavrin::http::serving
