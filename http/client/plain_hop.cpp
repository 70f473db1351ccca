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
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <span>
#include <utility>

#include "http/client/dial.hpp"
#include "http/client/errors.hpp"
#include "http/credentials.hpp"

namespace tavrin::http::detail {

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
            hop.failure.clear();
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

// The memory of a read waiting for an answer, chosen by the pool each time
// the read is performed rather than when it starts, so that a connection
// waiting holds no buffer of its own.
class answerRoom {
  public:
    using value_type = asio::mutable_buffer;
    using const_iterator = const asio::mutable_buffer*;

    answerRoom(plainConnection& c, plainPool& pool) : c_(&c), pool_(&pool) {}

    const_iterator begin() const {
        chosen_ = pool_->roomFor(*c_);
        return &chosen_;
    }
    const_iterator end() const { return &chosen_ + 1; }

  private:
    plainConnection* c_;
    plainPool* pool_;
    mutable asio::mutable_buffer chosen_;
};

struct receiveInitiation {
    template <class Handler>
    void operator()(Handler&& handler, plainConnection* c, plainPool* pool) const {
        c->startingRead = true;
        c->socket.async_read_some(answerRoom(*c, *pool), std::forward<Handler>(handler));
        c->startingRead = false;
    }
};

// Waits for bytes of an answer with a read that Asio performs once the
// socket is readable (a wait of its own would first re-arm the socket's
// registration); the count read, into what roomFor chose.
auto receive(plainConnection& c, plainPool& pool, error_code& ec) {
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    return asio::async_initiate<decltype(token), void(error_code, std::size_t)>(receiveInitiation{},
                                                                                token, &c, &pool);
}

// After a read that took only the connection's own byte: that byte and what
// else the socket has now, read after it in the room; their count, or 0
// when the room is another read's and the byte went to the held bytes. A
// failure the socket reports after the byte goes to late, for once the
// bytes are parsed.
std::size_t afterOwnByte(plainConnection& c, plainPool& pool, error_code& late) {
    if (!pool.roomFreeFor(c)) {
        hold(c, std::span<const char>(&c.ownByte, 1));
        return 0;
    }
    const std::span<char> room = pool.readSpace();
    room[0] = c.ownByte;
    const std::size_t more =
        c.socket.read_some(asio::buffer(room.data() + 1, room.size() - 1), late);
    if (late == asio::error::would_block || late == asio::error::try_again) late = {};
    return 1 + more;
}

// Takes what a read of the answer brought (got bytes, or the failure ec)
// into parser; true when the answer ended or failed (ec, or the parser's
// fault). The connection waits for its bytes without a buffer: they are
// read into the pool's room and parsed there, and only what the parser
// cannot take yet is kept. A failure the socket reports after the
// connection's own byte goes to late, to be taken as the next read's.
bool takeRead(plainConnection& c, plainPool& pool, answerParser& parser, std::size_t got,
              error_code& late, error_code& ec) {
    if (!ec && !c.readIntoRoom) got = afterOwnByte(c, pool, late);
    // The bytes are taken here, before anything else runs.
    pool.freeRoom(c);
    if (ec == asio::error::eof) {
        ec = {};
        parser.putEOF();
        return true;
    }
    if (ec) return true;
    const std::span<char> room = pool.readSpace();
    if (c.buffer.size() > 0) {
        hold(c, room.first(got));
        return feedHeld(c, parser);
    }
    const std::size_t used = parser.put(room.data(), got);
    // Bytes after the answer stay too: they keep the connection from reuse.
    if (used < got) hold(c, room.subspan(used, got - used));
    return parser.finished();
}

// What the parser's fault says, where the other transport words it alike.
std::string faultCause(const answerParser& parser, const clientRequest& req) {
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
            return {};
    }
}

// Why a hop ended, after its request was written, before a whole head
// arrived: the read's failure ec, else the parser's fault. A connection that
// ended or failed may have carried the request to a server that acted on it.
std::string headCause(const answerParser& parser, const clientRequest& req, const error_code& ec,
                      const hopDeadline& deadline) {
    if (deadline.passed()) return headersTimeoutCause();
    if (ec) return sentCause(receiveCause(ec.value()));
    // Worded as curl words a head cut short, too.
    if (parser.fault() == answerFault::cutShort) return sentCause(eofCause);
    std::string named = faultCause(parser, req);
    return named.empty() ? malformedAnswerCause() : named;
}

std::string bodyCause(const answerParser& parser, const clientRequest& req,
                      const hopDeadline& deadline) {
    if (deadline.passed()) return bodyTimeoutCause();
    std::string named = faultCause(parser, req);
    return named.empty() ? std::string(unexpectedEOFCause) : named;
}

// Location resolved against the URL it answered.
std::string redirectTarget(std::string_view url, const std::string& location) {
    const auto base = boost::urls::parse_uri(url);
    const auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) return {};
    boost::urls::url next;
    if (!boost::urls::resolve(*base, *ref, next)) return {};
    next.remove_fragment();
    return std::string(next.buffer());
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
    error_code late;
    for (;;) {
        std::size_t got = 0;
        if (late) {
            ec = std::exchange(late, {});
        } else {
            got = co_await receive(c, pool, ec);
        }
        if (takeRead(c, pool, parser, got, late, ec)) break;
    }
    if (hop.stoppedBySink) co_return afterExchange::spent;
    // A redirect's body is not needed to follow it.
    if ((ec || parser.fault() != answerFault::none) && !hop.redirect) {
        hop.failure =
            hop.final ? bodyCause(parser, req, deadline) : headCause(parser, req, ec, deadline);
        co_return afterExchange::spent;
    }
    if (hop.redirect) hop.next = redirectTarget(req.url, *hop.head.findHeader("Location"));
    if (ec || parser.fault() != answerFault::none) co_return afterExchange::spent;
    idleFor = parser.idleFor();
    const bool reusable = parser.keepAlive() && c.buffer.size() == 0;
    co_return reusable ? afterExchange::reusable : afterExchange::spent;
}

}  // namespace

std::optional<plainTarget> plainTargetOf(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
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

}  // namespace tavrin::http::detail
