// One connection's life: wait for a request, read its header, answer
// 100-continue, read its body, route it, write the answer in one gather
// write, and go round again while keep-alive holds.
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <exception>
#include <string>

#include "http/server_listen.hpp"
#include "http/server_loop.hpp"
#include "http/server_wire.hpp"
#include "logging/log.hpp"

namespace tavrin::http::serving {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t maxHeaderBytes = 64 * 1024;

// A body read into one string that grows as bytes arrive; a declared
// Content-Length reserves at most a little, so a huge claim costs nothing
// until the bytes come.
struct requestBody {
    using value_type = std::string;

    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            constexpr std::uint64_t maxReserve = 1024 * 1024;
            if (length) body_.reserve(static_cast<std::size_t>(std::min(*length, maxReserve)));
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            std::size_t n = 0;
            for (const auto b : beast::buffers_range_ref(buffers)) {
                body_.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }

        void finish(beast::error_code& ec) { ec = {}; }

      private:
        value_type& body_;
    };
};

using requestParser = beast::http::request_parser<requestBody>;

bool isParseError(const beast::error_code& ec) {
    return ec.category() ==
               beast::http::make_error_code(beast::http::error::bad_method).category() &&
           ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message;
}

// Half-closes and reads until the peer closes, so unread request bytes do
// not turn the close into a reset that could destroy the answer in flight.
asio::awaitable<void> closeLingering(loopState& loop, connection& conn) {
    boost::system::error_code ignored;
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (loop.shuttingDown) co_return;
    conn.idle = true;
    std::array<char, 4096> sink;
    for (;;) {
        auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(sink), useTuple);
        if (ec) co_return;
    }
}

asio::awaitable<void> reject(loopState& loop, connection& conn, std::string_view answer) {
    auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(answer), useTuple);
    if (!ec) co_await closeLingering(loop, conn);
}

// A Transfer-Encoding whose last coding is not chunked leaves the end of
// the body unknown, and an HTTP/1.1 request without exactly one Host (HTTP/1.0
// at most one) is ambiguous about its target: a proxy in front may read
// either differently, so both are refused rather than guessed at.
bool framingIsSound(const requestParser& parser) {
    const auto& head = parser.get();
    if (head.count(beast::http::field::transfer_encoding) > 0 && !parser.chunked()) return false;
    const std::size_t hosts = head.count(beast::http::field::host);
    return head.version() >= 11 ? hosts == 1 : hosts <= 1;
}

request toRequest(requestParser& parser) {
    auto& msg = parser.get();
    request req;
    req.method.assign(msg.method_string());
    req.target.assign(msg.target());
    req.version = msg.version();
    for (const auto& field : msg)
        req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    req.body = std::move(msg.body());
    return req;
}

// Fills res for req: a redirect to the clean path, the route's handler, or
// 404. False when the handler failed and the connection must be dropped.
asio::awaitable<bool> route(const loopState& loop, const request& req, response& res,
                            const tcp::endpoint& remote) {
    const std::string clean = cleanPath(req.path);
    if (clean != req.path) {
        res.status = 307;
        std::string location = wire::escapePath(clean);
        if (!req.query.empty()) location += "?" + req.query;
        res.setHeader("Location", location);
        co_return true;
    }
    const handler* h = loop.routes->find(req.path);
    if (h == nullptr) {
        writeError(res, "404 page not found", 404);
        co_return true;
    }
    std::string fault;
    try {
        co_await (*h)(req, res);
        co_return true;
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "unknown exception";
    }
    logging::diagnostic("http: panic serving " + endpointText(remote) + ": " + fault);
    co_return false;
}

// Serves one request whose first bytes are buffered or readable. True when
// the connection stays open for the next one.
asio::awaitable<bool> serveRequest(loopState& loop, connection& conn, beast::flat_buffer& buffer,
                                   const tcp::endpoint& remote) {
    requestParser parser;
    parser.header_limit(maxHeaderBytes);
    parser.body_limit(boost::none);
    parser.eager(true);
    {
        auto [ec, n] =
            co_await beast::http::async_read_header(conn.socket, buffer, parser, useTuple);
        if (ec == beast::http::error::header_limit) {
            co_await reject(loop, conn, wire::headerTooLargeAnswer);
            co_return false;
        }
        if (ec) {
            if (isParseError(ec)) co_await reject(loop, conn, wire::badRequestAnswer);
            co_return false;
        }
    }
    if (!framingIsSound(parser)) {
        co_await reject(loop, conn, wire::badRequestAnswer);
        co_return false;
    }
    if (!parser.is_done()) {
        // A client that sent body bytes along with the head is not waiting.
        if (parser.get().version() >= 11 && buffer.size() == 0 &&
            beast::iequals(parser.get()[beast::http::field::expect], "100-continue")) {
            auto [ec, n] = co_await asio::async_write(conn.socket,
                                                      asio::buffer(wire::continueAnswer), useTuple);
            if (ec) co_return false;
        }
        auto [ec, n] = co_await beast::http::async_read(conn.socket, buffer, parser, useTuple);
        if (ec) {
            if (isParseError(ec)) co_await reject(loop, conn, wire::badRequestAnswer);
            co_return false;
        }
    }

    const bool keepAlive = parser.keep_alive();
    request req = toRequest(parser);
    if (!wire::splitTarget(req)) {
        co_await reject(loop, conn, wire::badRequestAnswer);
        co_return false;
    }
    response res;
    if (!co_await route(loop, req, res, remote)) co_return false;

    const bool close = !keepAlive || loop.shuttingDown || wire::wantsClose(res);
    std::string head;
    wire::appendHead(head, res, loop.dates.now(),
                     close               ? wire::connectionHeader::close
                     : req.version == 10 ? wire::connectionHeader::keepAlive
                                         : wire::connectionHeader::none);
    const bool withBody = req.method != "HEAD" && wire::bodyAllowed(res.status);
    const std::array<asio::const_buffer, 2> out{
        asio::buffer(head), withBody ? asio::buffer(res.body) : asio::const_buffer()};
    auto [ec, n] = co_await asio::async_write(conn.socket, out, useTuple);
    if (ec) co_return false;
    if (close && buffer.size() > 0) co_await closeLingering(loop, conn);
    co_return !close;
}

}  // namespace

asio::awaitable<void> serveConnection(std::shared_ptr<loopState> loop, tcp::socket socket,
                                      tcp::endpoint remote) {
    connection conn(*loop, socket);
    beast::flat_buffer buffer;
    for (;;) {
        if (buffer.size() == 0) {
            if (loop->shuttingDown) co_return;
            // An idle connection keeps no read buffer; it waits for readability
            // and only then gets memory to read into.
            buffer.shrink_to_fit();
            conn.idle = true;
            auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, useTuple);
            conn.idle = false;
            if (ec) co_return;
        }
        if (!co_await serveRequest(*loop, conn, buffer, remote)) co_return;
    }
}

}  // namespace tavrin::http::serving
