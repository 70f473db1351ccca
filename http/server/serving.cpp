// A connection served in place: idle on a wait of its own, then each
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
#include <chrono>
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

// An answered connection whose peer may still be sending.
struct lingering {
    explicit lingering(std::unique_ptr<connection> c) : conn(std::move(c)), watch(*conn) {}

    std::unique_ptr<connection> conn;
    peerWatch watch;
};

// Reads and drops whatever the peer still sends, into the loop's scratch
// buffer, until it closes or the watch runs out.
void drain(std::unique_ptr<lingering> l) {
    connection& c = *l->conn;
    c.socket.async_receive(asio::buffer(c.loop->scratch),
                           [l = std::move(l)](const errorCode& ec, std::size_t) mutable {
                               if (!ec) drain(std::move(l));
                           });
}

// Half-closes and drains, so unread request bytes do not turn the close into
// a reset that could destroy the answer in flight. What was left of the
// request goes back to the loop with its storage.
void linger(std::unique_ptr<connection> conn) {
    errorCode ignored;
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
    loopState& loop = *conn->loop;
    if (loop.shuttingDown) return;
    loop.recycle(std::move(conn->ex));
    conn->idle = true;
    auto l = std::make_unique<lingering>(std::move(conn));
    loop.watch(l->watch);
    drain(std::move(l));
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

// For a clean path in ex's request, the route (nullptr, with a 404 in ex's
// response, when there is none); otherwise nullptr with the redirect to the
// clean path. Notes in ex which route's counters the answer goes to.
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

// Tells the answer log, when there is one, of an answer for ex, with the
// request's method and path when its head was parsed.
void tellAnswered(const connection& conn, const exchange& ex, unsigned status, std::size_t bytes) {
    const answerLog log = conn.loop->routes->answerLogger();
    if (log == nullptr) return;
    const bool head = ex.reader && ex.reader->is_header_done();
    answered a;
    if (head) {
        a.method = ex.req.method;
        a.path = ex.req.path;
        a.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - ex.headDone);
    }
    a.status = status;
    a.bytes = bytes;
    a.remote = &conn.remote;
    log(a);
}

// A fixed answer's status and body size: "HTTP/1.1 NNN ...", then its body
// after the blank line.
void tellFixed(const connection& conn, std::string_view text) {
    if (conn.ex == nullptr || text.size() < 12) return;
    const unsigned status =
        static_cast<unsigned>((text[9] - '0') * 100 + (text[10] - '0') * 10 + (text[11] - '0'));
    const std::size_t blank = text.find("\r\n\r\n");
    const std::size_t bytes = blank == std::string_view::npos ? 0 : text.size() - blank - 4;
    tellAnswered(conn, *conn.ex, status, bytes);
}

// Runs f, a route's own code; false, after the panic diagnostic, when it threw.
template <class F>
bool runCaught(const connection& conn, F&& f) {
    std::string fault;
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "unknown exception";
    }
    reportPanic(conn, fault);
    return false;
}

}  // namespace

void park(std::unique_ptr<connection> conn) {
    loopState& loop = *conn->loop;
    if (loop.shuttingDown) return;
    loop.parkOn(*conn, parkedAs::kept);
    loop.recycle(std::move(conn->ex));
    conn->idle = true;
    parkRead(std::move(conn));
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
        conn->loop->unpark(*conn);
        ex.reader.emplace(ex.req);
        switch (advanceRequest(conn)) {
            case progress::whole:
                if (!dispatch(conn)) return;
                break;
            case progress::answered:
                break;
            case progress::more: {
                // The coroutine goes on from where the parse stopped.
                asio::io_context& context = conn->loop->context;
                asio::co_spawn(context, serveRest(std::move(conn)), asio::detached);
                return;
            }
            case progress::gone:
                return;
        }
    }
}

progress advanceRequest(std::unique_ptr<connection>& conn) {
    exchange& ex = *conn->ex;
    requestReader& reader = *ex.reader;
    const bool headBefore = reader.is_header_done();
    boost::beast::error_code ec;
    parsed state = reader.feed(ex.buffer, ec);
    if (!headBefore && (state == parsed::head || state == parsed::whole)) {
        if (!reader.headIsSound() || !wire::splitTarget(ex.req)) {
            reject(std::move(conn), wire::badRequestAnswer);
            return progress::gone;
        }
        ex.keepAlive = reader.keep_alive();
        ex.req.remote = conn->remote;
        if (conn->loop->routes->answerLogger() != nullptr)
            ex.headDone = std::chrono::steady_clock::now();
        ex.res.clear();
        ex.route = routeFor(*conn->loop, ex);
        // A body that nothing would read is not held while it arrives: a
        // route that reads none refuses it, and the answer for a path
        // without a route (404, 307) goes out at once.
        if (state == parsed::head && ex.route == nullptr)
            return answer(conn) ? progress::answered : progress::gone;
        if (state == parsed::head && ex.route->body == requestBody::refused) {
            reject(std::move(conn), wire::bodyTooLargeAnswer);
            return progress::gone;
        }
        if (const routeTable::route* r = ex.route; r != nullptr && r->onHead) {
            bool goOn = true;
            if (!runCaught(*conn, [&] { goOn = r->onHead(ex.req, ex.res); })) {
                conn.reset();
                return progress::gone;
            }
            if (!goOn) return answer(conn) ? progress::answered : progress::gone;
        }
        if (state == parsed::head) state = reader.feed(ex.buffer, ec);
    }
    switch (state) {
        case parsed::whole:
            return progress::whole;
        case parsed::head:
        case parsed::partial:
            return progress::more;
        case parsed::refused:
            refuse(std::move(conn), ec);
            return progress::gone;
    }
    return progress::gone;
}

bool dispatch(std::unique_ptr<connection>& conn) {
    const routeTable::route* r = conn->ex->route;
    if (r != nullptr && !r->immediate) {
        runWaiting(std::move(conn), r->waiting);
        return false;
    }
    if (r != nullptr && !runCaught(*conn, [&] { r->immediate(conn->ex->req, conn->ex->res); })) {
        conn.reset();
        return false;
    }
    return answer(conn);
}

void reportPanic(const connection& conn, std::string_view fault) {
    logging::diagnostic("http: panic serving " + endpointText(conn.remote) + ": " +
                        std::string(fault));
}

bool answer(std::unique_ptr<connection>& conn) {
    exchange& ex = *conn->ex;
    loopState& loop = *conn->loop;
    metrics::recordHTTPRequest(ex.metricsSlot, ex.res.status);
    // Answered from its head: the body that may be on its way is not read.
    const bool bodyUnread = !ex.reader->is_done();
    const bool close = !ex.keepAlive || loop.shuttingDown || wire::wantsClose(ex.res) || bodyUnread;
    ex.head.clear();
    wire::appendHead(ex.head, ex.res, loop.dates.now(),
                     close                  ? wire::connectionHeader::close
                     : ex.req.version == 10 ? wire::connectionHeader::keepAlive
                                            : wire::connectionHeader::none);
    const bool withBody = ex.req.method != "HEAD" && wire::bodyAllowed(ex.res.status);
    const outBuffers out{asio::buffer(ex.head),
                         withBody ? asio::buffer(ex.res.body) : asio::const_buffer()};
    if (ex.route == nullptr || !ex.route->logsOwnAnswers)
        tellAnswered(*conn, ex, ex.res.status, withBody ? ex.res.body.size() : 0);
    return writeOut(conn, out,
                    !close                               ? afterWrite::serve
                    : bodyUnread || ex.buffer.size() > 0 ? afterWrite::linger
                                                         : afterWrite::close);
}

void endStreamed(std::unique_ptr<connection> conn) {
    const exchange& ex = *conn->ex;
    metrics::recordHTTPRequest(ex.metricsSlot, ex.res.status);
    if (ex.route == nullptr || !ex.route->logsOwnAnswers)
        tellAnswered(*conn, ex, ex.res.status, ex.stream.sent());
    linger(std::move(conn));
}

void reject(std::unique_ptr<connection> conn, std::string_view text) {
    tellFixed(*conn, text);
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
