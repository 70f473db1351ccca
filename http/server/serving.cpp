// A connection served in place: idle on a small read of its own, then each
// whole request parsed from the bytes at hand, routed, and answered with a
// write that does not wait when the socket takes it at once. Only what has
// to wait goes to a coroutine.
#include "http/server/serving.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "http/clean_path.hpp"
#include "http/server/awaiting.hpp"
#include "http/server/listen.hpp"
#include "http/server/request_reader.hpp"
#include "logging/log.hpp"
#include "metrics/counters.hpp"

namespace tavrin::http::serving {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using errorCode = boost::system::error_code;
using outBuffers = std::array<asio::const_buffer, 2>;

enum class afterWrite { serve, close, linger };

// Reads and drops whatever the peer still sends, until it closes.
void drain(std::unique_ptr<connection> conn) {
    constexpr std::size_t sinkSize = 4096;
    connection& c = *conn;
    c.socket.async_receive(c.ex->buffer.prepare(sinkSize),
                           [conn = std::move(conn)](const errorCode& ec, std::size_t) mutable {
                               if (!ec) drain(std::move(conn));
                           });
}

// Half-closes and drains, so unread request bytes do not turn the close into
// a reset that could destroy the answer in flight.
void linger(std::unique_ptr<connection> conn) {
    errorCode ignored;
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (conn->loop->shuttingDown) return;
    conn->ex->buffer.clear();
    conn->idle = true;
    drain(std::move(conn));
}

bool proceed(std::unique_ptr<connection>& conn, afterWrite then) {
    switch (then) {
        case afterWrite::serve:
            return true;
        case afterWrite::linger:
            linger(std::move(conn));
            return false;
        case afterWrite::close:
            conn.reset();
            return false;
    }
    return false;
}

void advance(outBuffers& out, std::size_t n) {
    for (auto& b : out) {
        const std::size_t k = std::min(n, b.size());
        b += k;
        n -= k;
    }
}

// Writes what the socket takes now and leaves the rest to an asynchronous
// write; true when all of it went at once and the connection goes on serving.
bool writeOut(std::unique_ptr<connection>& conn, outBuffers out, afterWrite then) {
    for (;;) {
        errorCode ec;
        const std::size_t n = conn->socket.write_some(out, ec);
        if (ec == asio::error::would_block) break;
        if (ec == asio::error::interrupted) continue;
        if (ec) {
            conn.reset();
            return false;
        }
        advance(out, n);
        if (asio::buffer_size(out) == 0) return proceed(conn, then);
    }
    connection& c = *conn;
    asio::async_write(c.socket, out,
                      [conn = std::move(conn), then](const errorCode& ec, std::size_t) mutable {
                          if (!ec && proceed(conn, then)) serveBuffered(std::move(conn));
                      });
    return false;
}

// Drops the empty lines an old client may send after a request's body.
void skipEmptyLines(boost::beast::flat_buffer& buffer) {
    const auto* data = static_cast<const char*>(buffer.data().data());
    std::size_t n = 0;
    while (n < buffer.size() && (data[n] == '\r' || data[n] == '\n'))
        ++n;
    if (n != 0) buffer.consume(n);
}

}  // namespace

void park(std::unique_ptr<connection> conn) {
    loopState& loop = *conn->loop;
    if (loop.shuttingDown) return;
    loop.recycle(std::move(conn->ex));
    conn->idle = true;
    parkedRead::start(std::move(conn));
}

void woken(std::unique_ptr<connection> conn, const errorCode& ec) {
    conn->idle = false;
    if (!ec) serveBuffered(std::move(conn));
}

void serveBuffered(std::unique_ptr<connection> conn) {
    for (;;) {
        exchange& ex = *conn->ex;
        skipEmptyLines(ex.buffer);
        if (ex.buffer.size() == 0) return park(std::move(conn));
        requestReader& reader = ex.reader.emplace(ex.req);
        boost::beast::error_code ec;
        switch (reader.feed(ex.buffer, ec)) {
            case parsed::whole:
                break;
            case parsed::partial: {
                // The coroutine goes on from where the parse stopped.
                asio::io_context& context = conn->loop->context;
                asio::co_spawn(context, serveRest(std::move(conn)), asio::detached);
                return;
            }
            case parsed::refused:
                return refuse(std::move(conn), ec);
        }
        if (!reader.framingIsSound() || !wire::splitTarget(ex.req))
            return reject(std::move(conn), wire::badRequestAnswer);
        ex.keepAlive = reader.keep_alive();
        ex.res.clear();
        const routeTable::route* r = routeFor(*conn->loop, ex);
        if (r != nullptr && !r->immediate) return runWaiting(std::move(conn), r->waiting);
        if (r != nullptr && !runImmediate(r->immediate, *conn)) return;
        if (!answer(conn)) return;
    }
}

const routeTable::route* routeFor(const loopState& loop, exchange& ex) {
    const request& req = ex.req;
    response& res = ex.res;
    ex.metricsSlot = metrics::otherRoute;
    if (!isCleanPath(req.path)) {
        res.status = 307;
        std::string location = wire::escapePath(cleanPath(req.path));
        if (!req.query.empty()) location += "?" + req.query;
        res.setHeader("Location", location);
        return nullptr;
    }
    const routeTable::route* r = loop.routes->find(req.path);
    if (r == nullptr) {
        writeError(res, "404 page not found", 404);
    } else {
        ex.metricsSlot = r->metricsSlot;
    }
    return r;
}

void reportPanic(const connection& conn, std::string_view fault) {
    logging::diagnostic("http: panic serving " + endpointText(conn.remote) + ": " +
                        std::string(fault));
}

bool runImmediate(const immediateHandler& h, const connection& conn) {
    std::string fault;
    try {
        h(conn.ex->req, conn.ex->res);
        return true;
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "unknown exception";
    }
    reportPanic(conn, fault);
    return false;
}

bool answer(std::unique_ptr<connection>& conn) {
    exchange& ex = *conn->ex;
    loopState& loop = *conn->loop;
    metrics::recordHTTPRequest(ex.metricsSlot, ex.res.status);
    const bool close = !ex.keepAlive || loop.shuttingDown || wire::wantsClose(ex.res);
    ex.head.clear();
    wire::appendHead(ex.head, ex.res, loop.dates.now(),
                     close                  ? wire::connectionHeader::close
                     : ex.req.version == 10 ? wire::connectionHeader::keepAlive
                                            : wire::connectionHeader::none);
    const bool withBody = ex.req.method != "HEAD" && wire::bodyAllowed(ex.res.status);
    const outBuffers out{asio::buffer(ex.head),
                         withBody ? asio::buffer(ex.res.body) : asio::const_buffer()};
    return writeOut(conn, out,
                    !close                 ? afterWrite::serve
                    : ex.buffer.size() > 0 ? afterWrite::linger
                                           : afterWrite::close);
}

void reject(std::unique_ptr<connection> conn, std::string_view text) {
    writeOut(conn, {asio::buffer(text), asio::const_buffer()}, afterWrite::linger);
}

void refuse(std::unique_ptr<connection> conn, const boost::beast::error_code& ec) {
    namespace http = boost::beast::http;
    if (ec == http::error::header_limit) return reject(std::move(conn), wire::headerTooLargeAnswer);
    if (ec == http::error::body_limit) return reject(std::move(conn), wire::bodyTooLargeAnswer);
    // The peer going away or stopping short is answered by closing.
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
        reject(std::move(conn), wire::badRequestAnswer);
}

}  // namespace tavrin::http::serving
