// The coroutine side of serving a connection: the rest of a request that
// arrives in pieces (with its 100-continue), and handlers that wait.
#include "http/server/awaiting.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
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

std::string faultText(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Owns the connection while its handler runs; answers when it is done.
struct handlerDone {
    std::unique_ptr<connection> conn;

    void operator()(const std::exception_ptr& e) {
        conn->handling = false;
        if (e) return reportPanic(*conn, faultText(e));
        if (answer(conn)) serveBuffered(std::move(conn));
    }
};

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
    ex.res.clear();
    const routeTable::route* r = routeFor(*c.loop, ex);
    if (r != nullptr && !r->immediate) {
        runWaiting(std::move(conn), r->waiting);
        co_return;
    }
    if (r != nullptr && !runImmediate(r->immediate, c)) co_return;
    if (answer(conn)) serveBuffered(std::move(conn));
}

void runWaiting(std::unique_ptr<connection> conn, const handler& h) {
    conn->handling = true;
    conn->overdue = false;
    connection& c = *conn;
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
