#include "http/client/plain_hop.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/url/url.hpp>
#include <span>
#include <utility>

#include "http/client/dial.hpp"
#include "http/client/errors.hpp"
#include "http/client/url.hpp"
#include "http/credentials.hpp"

namespace tavrin::http::outbound {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

// The request head, in the order and form curl writes it.
void writeHead(std::string& out, const clientRequest& req, const plainTarget& target) {
    out.clear();
    out.append(req.method).append(" ").append(target.path).append(" HTTP/1.1\r\nHost: ");
    out.append(target.hostHeader).append("\r\n");
    const std::string& authorization =
        req.authorization.empty() ? target.authorization : req.authorization;
    if (!authorization.empty()) out.append("Authorization: ").append(authorization).append("\r\n");
    out.append("User-Agent: ").append(userAgent).append("\r\nAccept-Encoding: gzip\r\n");
    for (const auto& list : {req.sharedHeaders, std::span<const header>(req.headers)}) {
        for (const header& h : list) {
            out.append(h.name).append(h.value.empty() ? ":" : ": ").append(h.value).append("\r\n");
        }
    }
    for (const heldHeader& h : req.heldHeaders)
        out.append(h.name).append(h.value.empty() ? ":" : ": ").append(h.value).append("\r\n");
    if (sendsBody(req.method)) {
        out.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
    }
    out.append("\r\n");
}

// Writes as much of head and body as the socket takes now; the count
// written. Stops without an error when the socket would block.
std::size_t writeNow(plainConnection::socketType& socket, std::string_view head,
                     std::string_view body, error_code& ec) {
    const std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::buffer(body)};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(both);
    std::size_t written = 0;
    while (beast::buffer_bytes(rest) > 0) {
        const std::size_t n = socket.write_some(rest, ec);
        if (ec == asio::error::interrupted) continue;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            break;
        }
        if (ec) break;
        rest.consume(n);
        written += n;
    }
    return written;
}

// Hands an answer's heads and final body to the hop.
class hopEvents final : public answerEvents {
  public:
    explicit hopEvents(hopState& hop) : hop_(hop) {}

    bool onHead(responseHead& formed) override {
        endOfHead(hop_, formed);
        return hop_.final;
    }
    bool onBody(std::string_view bytes) override { return deliverBody(hop_, bytes); }

  private:
    hopState& hop_;
};

// A new connection to target, watched by deadline, or nullptr with
// hop.failure set.
asio::awaitable<std::unique_ptr<plainConnection>> connect(plainPool& pool,
                                                          const plainTarget& target,
                                                          hopDeadline& deadline, hopState& hop) {
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
    const asio::ip::address numeric = asio::ip::make_address(target.host, ec);
    if (!ec) {
        endpoints.emplace_back(numeric, target.portNumber);
    } else {
        const auto found = co_await pool.resolver().async_resolve(
            target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            hop.failure = lookupCause(target.host);
            co_return nullptr;
        }
        for (const auto& entry : found)
            endpoints.push_back(entry.endpoint());
    }
    auto connection = pool.fresh(target.key);
    deadline.watch(connection.get());
    for (const tcp::endpoint& endpoint : endpoints) {
        if (deadline.passed()) break;
        auto& socket = connection->socket;
        if (socket.is_open()) socket.close(ec);
        socket.open(endpoint.protocol(), ec);
        if (ec) {
            hop.failure = dialCause(endpoint.address().to_string(), target.port, dialStep::socket,
                                    ec.value());
            continue;
        }
        ec = startDial(socket, endpoint);
        if (ec == asio::error::in_progress) ec = co_await finishDial(socket, endpoint);
        if (deadline.passed()) break;
        if (!ec) {
            socket.set_option(tcp::no_delay(true), ec);
            // Answers are read only once the socket is readable, and never wait there.
            socket.non_blocking(true, ec);
            hop.failure.reset();
            co_return connection;
        }
        hop.failure =
            dialCause(endpoint.address().to_string(), target.port, dialStep::connect, ec.value());
    }
    deadline.watch(nullptr);
    if (deadline.passed()) hop.failure = headersTimeoutCause();
    co_return nullptr;
}

// How an exchange left its connection.
enum class afterExchange {
    reusable,  // the answer was read to its end and nothing follows it
    spent,     // close it
    unsent,    // it failed before any byte of the request was written
};

// Parses the bytes the connection holds from an earlier read; true when the
// answer ended or failed. Emptied, the holding buffer is let go.
bool feedHeld(plainConnection& c, answerParser& parser) {
    auto* bytes = static_cast<char*>(c.buffer.data().data());
    c.buffer.consume(parser.put(bytes, c.buffer.size()));
    if (c.buffer.size() == 0) c.buffer.shrink_to_fit();
    return parser.finished();
}

void hold(plainConnection& c, std::span<const char> bytes) {
    c.buffer.commit(asio::buffer_copy(c.buffer.prepare(bytes.size()),
                                      asio::buffer(bytes.data(), bytes.size())));
}

// Whether a read found nothing yet: its socket is to be waited on again.
bool nothingYet(const error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again ||
           ec == asio::error::interrupted;
}

// Takes what a read of c's socket gave (bytes, in room; or its error) into
// parser there and then, so the room is free again before anything else
// runs; only what the parser cannot take yet is kept, with c. True when the
// answer ended or failed (ec, or the parser's fault); false when it goes on.
bool takeRead(plainConnection& c, answerParser& parser, std::span<char> room, std::size_t got,
              error_code& ec) {
    if (nothingYet(ec)) {
        ec = {};
        return false;
    }
    if (ec == asio::error::eof) {
        ec = {};
        parser.putEOF();
        return true;
    }
    if (ec) return true;
    if (c.buffer.size() > 0) {
        hold(c, room.first(got));
        return feedHeld(c, parser);
    }
    const std::size_t used = parser.put(room.data(), got);
    // Bytes after the answer stay too: they keep the connection from reuse.
    if (used < got) hold(c, room.subspan(used, got - used));
    return parser.finished();
}

// Reads what c's socket holds now into the pool's room and takes it; full
// is set when the read filled the room (more may be waiting).
bool readNow(plainConnection& c, plainPool& pool, answerParser& parser, bool& full,
             error_code& ec) {
    const std::span<char> room = pool.readSpace();
    const std::size_t got = c.socket.read_some(asio::buffer(room.data(), room.size()), ec);
    full = got == room.size();
    return takeRead(c, parser, room, got, ec);
}

// What the parser's fault says, where the other transport words it alike.
std::optional<base::error> faultCause(const answerParser& parser, const clientRequest& req) {
    switch (parser.fault()) {
        case answerFault::headTooLarge:
            return headTooLargeCause();
        case answerFault::http09:
            return http09Cause();
        case answerFault::switchingProtocols:
            return switchingProtocolsCause();
        case answerFault::badStatus:
            return badStatusCause();
        case answerFault::badTransferCoding:
            return transferCodingCause(parser.faultDetail());
        case answerFault::badChunk:
            return badChunkCause();
        case answerFault::badCoding:
            return badCodingCause();
        case answerFault::inflatedTooLarge:
            return inflatedTooLargeCause(req.maxInflatedBytes);
        default:
            return std::nullopt;
    }
}

// Why a hop ended, after its request was written, before a whole head
// arrived: the read's failure ec, else the parser's fault. A connection that
// ended or failed may have carried the request to a server that acted on it.
base::error headCause(const answerParser& parser, const clientRequest& req, const error_code& ec,
                      const hopDeadline& deadline) {
    if (deadline.passed()) return headersTimeoutCause();
    if (ec) return sentCause(receiveCause(ec.value()));
    // Worded as curl words a head cut short, too.
    if (parser.fault() == answerFault::cutShort) return sentCause(eofCause());
    std::optional<base::error> named = faultCause(parser, req);
    return named ? std::move(*named) : malformedAnswerCause();
}

base::error bodyCause(const answerParser& parser, const clientRequest& req,
                      const hopDeadline& deadline) {
    if (deadline.passed()) return bodyTimeoutCause();
    std::optional<base::error> named = faultCause(parser, req);
    return named ? std::move(*named) : unexpectedEOFCause();
}

// The exchange of req on c; when c is left reusable, idleFor is how long
// it may idle before its next request.
asio::awaitable<afterExchange> exchangeOn(plainConnection& c, plainPool& pool,
                                          const clientRequest& req, const plainTarget& target,
                                          const hopDeadline& deadline, hopState& hop,
                                          std::chrono::seconds& idleFor) {
    std::string& head = pool.headText();
    writeHead(head, req, target);
    const std::string_view body(req.body.data(), sendsBody(req.method) ? req.body.size() : 0);
    error_code ec;
    std::size_t written = writeNow(c.socket, head, body, ec);
    if (!ec && written < head.size() + body.size()) {
        // The head's rest moves to the connection: the pool's text is the
        // next hop's once this one waits.
        c.unsent.assign(head, std::min(written, head.size()));
        const std::size_t bodyFrom = written > head.size() ? written - head.size() : 0;
        const std::array<asio::const_buffer, 2> rest{asio::buffer(c.unsent),
                                                     asio::buffer(body.substr(bodyFrom))};
        written += co_await asio::async_write(c.socket, rest,
                                              asio::redirect_error(asio::use_awaitable, ec));
        c.unsent = std::string();
    }
    if (deadline.passed()) {
        hop.failure = headersTimeoutCause();
        co_return afterExchange::spent;
    }
    if (ec) {
        // Only a request of which nothing went out may be sent again.
        if (written == 0) {
            hop.failure = sendCause(ec.value());
            co_return afterExchange::unsent;
        }
        hop.failure = sentCause(sendCause(ec.value()));
        co_return afterExchange::spent;
    }
    hopEvents events(hop);
    answerParser parser(events, pool.headSpace(), c.inflater, pool.inflateSpace(),
                        req.method == "HEAD", req.maxInflatedBytes);
    // Each time the socket is readable, what it holds then: first what the
    // wait's receive took into the connection's small room, then, when that
    // filled it, the rest through the pool's; a deadline that closes the
    // socket ends the wait.
    for (bool full = false;;) {
        if (!full) {
            const std::span<char> room = c.waitRoom;
            const asio::mutable_buffer into(room.data(), room.size());
            const std::size_t got = co_await c.socket.async_receive(
                into, asio::redirect_error(asio::use_awaitable, ec));
            if (takeRead(c, parser, room, got, ec)) break;
            full = got == room.size();
        } else if (readNow(c, pool, parser, full, ec)) {
            break;
        }
        // What one read brought is all given; no more is waited for once
        // the sink has what it wants.
        if (sinkComplete(hop)) break;
    }
    if (hop.stoppedBySink) {
        // Reusable only when the answer's end was read with it.
        const bool ended = !ec && parser.fault() == answerFault::none && parser.finished();
        if (!ended || !parser.keepAlive() || c.buffer.size() > 0) co_return afterExchange::spent;
        idleFor = parser.idleFor();
        co_return afterExchange::reusable;
    }
    // A redirect's body is not needed to follow it.
    if ((ec || parser.fault() != answerFault::none) && !hop.redirect) {
        hop.failure =
            hop.final ? bodyCause(parser, req, deadline) : headCause(parser, req, ec, deadline);
        co_return afterExchange::spent;
    }
    if (ec || parser.fault() != answerFault::none) co_return afterExchange::spent;
    idleFor = parser.idleFor();
    const bool reusable = parser.keepAlive() && c.buffer.size() == 0;
    co_return reusable ? afterExchange::reusable : afterExchange::spent;
}

}  // namespace

std::optional<plainTarget> plainTargetOf(std::string_view url) {
    const auto parsed = parseURL(url);
    if (!parsed) return std::nullopt;
    plainTarget target;
    target.host = parsed->host_address();
    target.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                                : std::string("80");
    // The parser let only digits through.
    const unsigned long number = target.port.size() <= 5 ? std::stoul(target.port) : 65536;
    if (number > 65535) return std::nullopt;
    target.portNumber = static_cast<unsigned short>(number);
    target.hostHeader = parsed->host_type() == boost::urls::host_type::ipv6
                            ? "[" + target.host + "]"
                            : std::string(parsed->encoded_host());
    target.key = target.hostHeader + ":" + target.port;
    if (target.port != "80") target.hostHeader = target.key;
    // Resolving the URL against itself removes its dot segments and nothing else.
    boost::urls::url clean;
    if (!boost::urls::resolve(*parsed, *parsed, clean)) clean = *parsed;
    target.path = clean.encoded_path().empty() ? "/" : std::string(clean.encoded_path());
    if (clean.has_query()) target.path.append("?").append(clean.encoded_query());
    if (parsed->has_userinfo()) {
        target.authorization = basicCredential(parsed->user(), parsed->password());
    }
    return target;
}

asio::awaitable<void> plainHop(plainPool& pool, const clientRequest& req, const plainTarget& target,
                               plainClock::time_point now, plainClock::time_point at,
                               hopState& hop) {
    hopDeadline deadline(pool, at);
    std::unique_ptr<plainConnection> connection = pool.take(target.key, now);
    bool reused = connection != nullptr;
    for (;;) {
        if (connection == nullptr) {
            connection = co_await connect(pool, target, deadline, hop);
            if (connection == nullptr) co_return;
        }
        deadline.watch(connection.get());
        std::chrono::seconds idleFor{};
        const afterExchange end =
            co_await exchangeOn(*connection, pool, req, target, deadline, hop, idleFor);
        deadline.watch(nullptr);
        if (end == afterExchange::reusable) pool.give(std::move(connection), idleFor);
        // A reused connection that the server had closed just before took
        // nothing of the request, so it goes on a new one. Once any byte
        // has gone out the server may have acted on it: it is never resent.
        if (end != afterExchange::unsent || !reused) co_return;
        connection.reset();
        hop.reset();
        reused = false;
    }
}

}  // namespace tavrin::http::outbound
