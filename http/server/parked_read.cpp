// The parked read: performed by the reactor when the socket turns readable
// (or at once when it may already be), completed on the loop like any other
// operation.
#include "http/server/parked_read.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/version.hpp>

#include "http/server/loop_state.hpp"
#include "http/server/serving.hpp"

namespace tavrin::http::serving {

static_assert(
    BOOST_VERSION / 100 == 1081,
    "the parked read follows Asio's reactor as Boost 1.81 has it: check it against this one");

namespace asio = boost::asio;
using reactor = asio::detail::reactor;

parkedRead::parkedRead() : reactor_op(boost::system::error_code(), &perform, &complete) {}

void parkedRead::start(std::unique_ptr<connection> conn) {
    connection& c = *conn;
    parkedRead& op = c.parked;
    op.ec_ = {};
    op.owner_ = conn.release();
    auto& registration = c.socket.registration();
    c.loop->reactor.start_op(reactor::read_op, registration.socket_, registration.reactor_data_,
                             &op, false, true);
}

asio::detail::reactor_op::status parkedRead::perform(reactor_op* base) {
    auto& op = *static_cast<parkedRead*>(base);
    connection& c = *op.owner_;
    loopState& loop = *c.loop;
    std::size_t n = 0;
    if (!asio::detail::socket_ops::non_blocking_recv1(c.socket.native_handle(), loop.scratch.data(),
                                                      loop.scratch.size(), 0, true, op.ec_, n))
        return not_done;
    if (n != 0) {
        c.ex = loop.takeExchange();
        auto& buffer = c.ex->buffer;
        buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(loop.scratch.data(), n)));
    }
    // Only the end of the stream says nothing more will come: a read that
    // left room may still have an end of stream or a reset queued behind it,
    // which no later readiness would report.
    return n == 0 ? done_and_exhausted : done;
}

void parkedRead::complete(void* owner, asio::detail::operation* base,
                          const boost::system::error_code&, std::size_t) {
    auto& op = *static_cast<parkedRead*>(base);
    std::unique_ptr<connection> conn(op.owner_);
    op.owner_ = nullptr;
    // Without an owner the loop is being destroyed, and conn with it.
    if (owner != nullptr) woken(std::move(conn), op.ec_);
}

}  // namespace tavrin::http::serving
