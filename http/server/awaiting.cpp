// The coroutine side of serving a connection: the rest of a request that
// arrives in pieces (with its 100-continue), within the request timeout and
// the pending budget, and handlers that wait.
#include "http/server/awaiting.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <exception>
#include <string>

#include "http/server/pending_budget.hpp"
#include "http/server/request_reader.hpp"
#include "http/server/serving.hpp"

namespace tavrin::http::serving {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// The most read at once while a request comes in pieces.
constexpr std::size_t readLimit = 65536;

std::string faultText(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Answers for a handler that is done, unless it threw; one that sent its
// answer as it went ends it by closing.
void finishHandled(std::unique_ptr<connection> conn) {
    conn->ex->req.caller = nullptr;
    conn->ex->req.stream = nullptr;
    if (conn->panicked) return;
    if (conn->ex->stream.opened()) return endStreamed(std::move(conn));
    if (answer(conn)) serveBuffered(std::move(conn));
}

// What the peer's side of a connection holds now, looked at without taking
// it: bytes (a pipelined request), its close (or a reset), or nothing yet.
enum class peerLook { present, gone, quiet };

peerLook lookAtPeer(connection& c) {
    char byte = 0;
    boost::system::error_code ec;
    const std::size_t n =
        c.socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::interrupted)
        return peerLook::quiet;
    return !ec && n > 0 ? peerLook::present : peerLook::gone;
}

void watchCaller(connection& c);

// The end of the wait for a handled connection's peer. The handler's end
// hands the connection over when it comes first (handling is then false).
struct callerWatched {
    connection* c;

    void operator()(const boost::system::error_code& ec) const {
        c->watching = false;
        if (!c->handling) return finishHandled(std::unique_ptr<connection>(c));
        if (ec) return;  // closed under it: shut down, or aborted
        switch (lookAtPeer(*c)) {
            case peerLook::quiet:
                return watchCaller(*c);
            case peerLook::gone:
                return c->ex->caller.leave();
            case peerLook::present:
                // Kept for after the answer; the caller is there.
                return;
        }
    }
};

// Waits for the peer to send or close while the handler runs, with no buffer.
void watchCaller(connection& c) {
    c.watching = true;
    c.socket.async_wait(asio::socket_base::wait_read, callerWatched{&c});
}

// Owns the connection while its handler runs; answers when it is done, or,
// while its peer is watched, leaves that to the watch's end.
struct handlerDone {
    std::unique_ptr<connection> conn;

    void operator()(const std::exception_ptr& e) {
        conn->handling = false;
        if (e) {
            reportPanic(*conn, faultText(e));
            conn->panicked = true;
        }
        if (!conn->watching) return finishHandled(std::move(conn));
        boost::system::error_code ignored;
        conn->socket.cancel(ignored);
        // Owned again by callerWatched, which runs next.
        (void)conn.release();
    }
};

bool expectsContinue(const request& req) {
    const std::string* expect = req.findHeader("Expect");
    return expect != nullptr && beast::iequals(*expect, "100-continue");
}

// What the exchange holds for the request still arriving: its read buffer,
// its head and its body so far.
std::size_t heldBytes(const exchange& ex) {
    return ex.buffer.capacity() + ex.reader->headSize() + ex.req.body.capacity();
}

enum class arrival { bytes, closed, timedOut, overBudget };

// Reads what the peer sends next into the exchange's buffer, once the claim
// holds the room it needs.
asio::awaitable<arrival> readMore(connection& c, pendingClaim& claim, const peerWatch& watch) {
    exchange& ex = *c.ex;
    const auto room = ex.buffer.prepare(beast::read_size(ex.buffer, readLimit));
    if (!claim.hold(heldBytes(ex))) co_return arrival::overBudget;
    auto [ec, n] = co_await c.socket.async_read_some(room, useTuple);
    ex.buffer.commit(n);
    if (watch.expired) co_return arrival::timedOut;
    // The peer going away or stopping short is answered by closing.
    co_return ec ? arrival::closed : arrival::bytes;
}

// Ends a request that did not arrive whole.
void endArrival(std::unique_ptr<connection> conn, arrival got) {
    if (got == arrival::timedOut) return reject(std::move(conn), wire::requestTimeoutAnswer);
    if (got == arrival::overBudget) return reject(std::move(conn), wire::overloadedAnswer);
}

}  // namespace

asio::awaitable<bool> streamOut::send(const response& res, std::string_view bytes) {
    connection& c = *conn_;
    if (ended_ || c.loop->shuttingDown) co_return false;
    std::array<asio::const_buffer, 2> out{};
    if (!opened_) {
        opened_ = true;
        c.ex->head.clear();
        wire::appendHead(c.ex->head, res, c.loop->dates.now(), wire::connectionHeader::streamed);
        out[0] = asio::buffer(c.ex->head);
    }
    out[1] = asio::buffer(bytes);
    auto [ec, n] = co_await asio::async_write(c.socket, out, useTuple);
    if (ec) {
        ended_ = true;
        co_return false;
    }
    sent_ += bytes.size();
    co_return true;
}

void streamOut::abort() noexcept {
    ended_ = true;
    boost::system::error_code ignored;
    conn_->socket.close(ignored);
}

asio::awaitable<void> serveRest(std::unique_ptr<connection> conn) {
    connection& c = *conn;
    exchange& ex = *c.ex;
    const requestReader& reader = *ex.reader;
    loopState& loop = *c.loop;
    pendingClaim claim(*loop.limits.budget, c.remote.address());
    peerWatch watch(c);
    // The head's one period starts with its first byte, the body's with the
    // body and anew with every read that brings bytes.
    bool inBody = false;
    if (!reader.is_header_done()) loop.watch(watch);
    for (;;) {
        if (!inBody && reader.is_header_done()) {
            inBody = true;
            loop.watch(watch);
            // A declared length is held, and reserved, whole.
            if (const auto left = reader.content_length_remaining()) {
                if (!claim.hold(heldBytes(ex) + static_cast<std::size_t>(*left))) {
                    endArrival(std::move(conn), arrival::overBudget);
                    co_return;
                }
                ex.req.body.reserve(ex.req.body.size() + static_cast<std::size_t>(*left));
            }
            // A client that sent body bytes along with the head is not waiting.
            if (ex.req.version >= 11 && !reader.bytesAfterHead() && expectsContinue(ex.req)) {
                const asio::const_buffer continueBytes = asio::buffer(wire::continueAnswer);
                auto [ec, n] = co_await asio::async_write(c.socket, continueBytes, useTuple);
                if (ec) co_return;
            }
        }
        const arrival got = co_await readMore(c, claim, watch);
        if (got != arrival::bytes) {
            endArrival(std::move(conn), got);
            co_return;
        }
        if (inBody) loop.watch(watch);
        const progress next = advanceRequest(conn);
        if (next == progress::more) continue;
        if (next == progress::gone) co_return;
        watch.unlink();
        claim.release();
        if (next == progress::answered || dispatch(conn)) serveBuffered(std::move(conn));
        co_return;
    }
}

void runWaiting(std::unique_ptr<connection> conn, const handler& h) {
    conn->handling = true;
    conn->overdue = false;
    conn->panicked = false;
    connection& c = *conn;
    // A caller that sent its request and its close at once is gone already.
    c.ex->caller.reset();
    c.ex->req.caller = &c.ex->caller;
    c.ex->stream.bind(c);
    c.ex->req.stream = &c.ex->stream;
    switch (lookAtPeer(c)) {
        case peerLook::quiet:
            watchCaller(c);
            break;
        case peerLook::gone:
            c.ex->caller.leave();
            break;
        case peerLook::present:
            break;
    }
    asio::awaitable<void> work;
    try {
        work = h(c.ex->req, c.ex->res);
    } catch (...) {
        handlerDone{std::move(conn)}(std::current_exception());
        return;
    }
    asio::co_spawn(c.loop->context, std::move(work), handlerDone{std::move(conn)});
}

}  // namespace tavrin::http::serving
