// The coroutine side of serving a connection: the rest of a request that
// arrives in pieces (with its 100-continue), and handlers that wait.
#include "http/server/awaiting.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>
#include <string>

#include "http/server/request_reader.hpp"
#include "http/server/serving.hpp"

namespace tavrin::http::serving {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// The most read at once while the head comes in pieces.
constexpr std::size_t readLimit = 65536;

bool expectsContinue(const request& req) {
    const std::string* expect = req.findHeader("Expect");
    return expect != nullptr && beast::iequals(*expect, "100-continue");
}

}  // namespace

asio::awaitable<void> serveRest(std::unique_ptr<connection> conn) {
    connection& c = *conn;
    exchange& ex = *c.ex;
    requestReader& reader = *ex.reader;
    while (!reader.is_header_done()) {
        auto [ec, n] = co_await c.socket.async_read_some(
            ex.buffer.prepare(beast::read_size(ex.buffer, readLimit)), useTuple);
        ex.buffer.commit(n);
        // The peer going away or stopping short is answered by closing.
        if (ec) co_return;
        beast::error_code parseError;
        if (reader.feed(ex.buffer, parseError) == parsed::refused) {
            refuse(std::move(conn), parseError);
            co_return;
        }
    }
    if (!reader.framingIsSound()) {
        reject(std::move(conn), wire::badRequestAnswer);
        co_return;
    }
    if (!reader.is_done()) {
        // A client that sent body bytes along with the head is not waiting.
        if (ex.req.version >= 11 && ex.buffer.size() == 0 && ex.req.body.empty() &&
            expectsContinue(ex.req)) {
            auto [ec, n] =
                co_await asio::async_write(c.socket, asio::buffer(wire::continueAnswer), useTuple);
            if (ec) co_return;
        }
        auto [ec, n] = co_await beast::http::async_read(c.socket, ex.buffer, reader, useTuple);
        if (ec) {
            refuse(std::move(conn), ec);
            co_return;
        }
    }
    ex.keepAlive = reader.keep_alive();
    if (!wire::splitTarget(ex.req)) {
        reject(std::move(conn), wire::badRequestAnswer);
        co_return;
    }
    ex.res = response();
    const routeTable::route* r = routeFor(*c.loop, ex);
    if (r != nullptr && !r->immediate) {
        co_await answerAfter(std::move(conn), &r->waiting);
        co_return;
    }
    if (r != nullptr && !runImmediate(r->immediate, c)) co_return;
    if (answer(conn)) serveBuffered(std::move(conn));
}

asio::awaitable<void> answerAfter(std::unique_ptr<connection> conn, const handler* h) {
    bool failed = false;
    std::string fault;
    conn->handling = true;
    conn->overdue = false;
    try {
        co_await (*h)(conn->ex->req, conn->ex->res);
    } catch (const std::exception& e) {
        failed = true;
        fault = e.what();
    } catch (...) {
        failed = true;
        fault = "unknown exception";
    }
    conn->handling = false;
    if (failed) {
        reportPanic(*conn, fault);
        co_return;
    }
    if (answer(conn)) serveBuffered(std::move(conn));
}

}  // namespace tavrin::http::serving
