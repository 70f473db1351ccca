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
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <span>
#include <utility>

#include "http/client/errors.hpp"

namespace tavrin::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

std::string base64(std::string_view plain) {
    std::string out(beast::detail::base64::encoded_size(plain.size()), '\0');
    out.resize(beast::detail::base64::encode(out.data(), plain.data(), plain.size()));
    return out;
}

// The request head, in the order and form curl writes it.
void writeHead(std::string& out, const clientRequest& req, const plainTarget& target) {
    out.clear();
    out.append(req.method).append(" ").append(target.path).append(" HTTP/1.1\r\nHost: ");
    out.append(target.hostHeader).append("\r\n");
    if (!target.authorization.empty()) {
        out.append("Authorization: ").append(target.authorization).append("\r\n");
    }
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

// Parses one answer, giving its head and body to the hop as they arrive.
class answerParser final : public bhttp::basic_parser<false> {
  public:
    answerParser(hopState& hop, plainConnection& connection, plainPool& pool, bool headRequest)
        : hop_(hop), connection_(connection), pool_(pool), formed_(pool.headSpace()) {
        // The bound is kept by feed, across interim heads; the
        // parser's own, above it, never comes into play.
        header_limit(static_cast<std::uint32_t>(2 * maxAnswerHeadBytes));
        body_limit(boost::none);
        skip(headRequest);
    }

    bool interim() const { return interim_; }
    bool badCoding() const { return badCoding_; }
    // How long the connection may idle before its next request.
    std::chrono::seconds idleFor() const { return idleFor_; }

  private:
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                         error_code&) override {}

    void on_response_impl(int status, beast::string_view, int, error_code&) override {
        formed_.status = static_cast<unsigned>(status);
        fields_ = 0;
        idleFor_ = idleReuseBound({});
    }

    // Trailers come after the head was given out and are not part of it.
    // The fields go into the strings the last answer's left, which mostly
    // hold them without growing.
    void on_field_impl(bhttp::field known, beast::string_view name, beast::string_view value,
                       error_code&) override {
        if (headDone_) return;
        if (known == bhttp::field::keep_alive) idleFor_ = idleReuseBound(value);
        putHeader(formed_.headers, fields_++, name, value);
    }

    void on_header_impl(error_code& ec) override {
        headDone_ = true;
        formed_.headers.resize(fields_);
        interim_ = formed_.status >= 100 && formed_.status < 200;
        const bool gzip = isGzip(formed_);
        endOfHead(hop_, formed_);
        if (!hop_.final || !gzip) return;
        inflating_ = true;
        if (!connection_.startInflating()) {
            badCoding_ = true;
            ec = bhttp::error::bad_transfer_encoding;
        }
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

    std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
        take(body, ec);
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   error_code& ec) override {
        take(body, ec);
        return body.size();
    }

    void on_finish_impl(error_code&) override {}

    void take(std::string_view bytes, error_code& ec) {
        if (!inflating_) {
            if (!deliverBody(hop_, bytes)) ec = asio::error::operation_aborted;
            return;
        }
        if (inflated_) return;
        z_stream& z = connection_.inflater();
        const std::span<char> out = pool_.inflateSpace();
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z.avail_in = static_cast<uInt>(bytes.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                badCoding_ = true;
                ec = bhttp::error::bad_transfer_encoding;
                return;
            }
            const std::size_t produced = out.size() - z.avail_out;
            if (!deliverBody(hop_, std::string_view(out.data(), produced))) {
                ec = asio::error::operation_aborted;
                return;
            }
            if (rc == Z_STREAM_END) {
                inflated_ = true;
                return;
            }
            if (rc == Z_BUF_ERROR) return;
        } while (z.avail_in > 0 || z.avail_out == 0);
    }

    hopState& hop_;
    plainConnection& connection_;
    plainPool& pool_;
    responseHead& formed_;
    std::size_t fields_ = 0;
    std::chrono::seconds idleFor_{};
    bool headDone_ = false;
    bool interim_ = false;
    bool inflating_ = false;
    bool inflated_ = false;  // the gzip stream has ended; what follows is ignored
    bool badCoding_ = false;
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
        co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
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

// The length of the head at the start of the n bytes, its blank line
// included, or 0 while it has not ended, found in one pass that also blanks
// the head's control bytes on the way. A control byte that a field value
// cannot hold (a CR that does not end a line, any other byte below 0x20 but
// tab, and DEL) would make the parser refuse the whole answer, where the
// client's other transport passes such a value on for the layer above to
// judge. So it is read as 0x80, which keeps the value as unusable as it was
// (a space would be trimmed off an end and could make it look sound). A CR
// last in the bytes may yet end its line and is left as it is; a head not
// yet ended is scanned again, to no other effect, once more bytes come.
std::size_t scanHead(char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c != 0x7F) continue;
        if (c == '\r') {
            if (i + 1 == n) return 0;
            if (bytes[i + 1] != '\n') {
                bytes[i] = '\x80';
            } else if (i + 3 < n && bytes[i + 2] == '\r' && bytes[i + 3] == '\n') {
                return i + 4;
            }
        } else if (c != '\t' && c != '\n') {
            bytes[i] = '\x80';
        }
    }
    return 0;
}

// Gives parser as much of the n bytes at data as it takes, keeping the bound
// on all of an exchange's heads together; the count it took. It stops when
// the answer ends, fails (ec) or needs bytes that have not come yet. A head
// is given only once it is whole, so that it forms and is handed on in one
// go, in the pool's head space.
std::size_t feed(answerParser& parser, char* data, std::size_t n, std::size_t& headBytes,
                 error_code& ec) {
    std::size_t taken = 0;
    while (taken < n) {
        char* bytes = data + taken;
        const std::size_t left = n - taken;
        const bool inHead = !parser.is_header_done();
        std::size_t length = 0;
        if (inHead) {
            length = scanHead(bytes, left);
            if (headBytes + (length == 0 ? left : length) > maxAnswerHeadBytes) {
                ec = bhttp::error::header_limit;
                return taken;
            }
            if (length == 0) return taken;
        }
        const std::size_t used = parser.put(asio::buffer(bytes, left), ec);
        taken += used;
        if (inHead) headBytes += parser.is_header_done() ? length : used;
        if (ec == bhttp::error::need_more) {
            ec = {};
            return taken;
        }
        if (ec || parser.is_done() || used == 0) return taken;
    }
    return taken;
}

// Parses the bytes the connection holds from an earlier read; true when the
// answer ended or failed. Emptied, the holding buffer is let go.
bool feedHeld(plainConnection& c, answerParser& parser, std::size_t& headBytes, error_code& ec) {
    auto* bytes = static_cast<char*>(c.buffer.data().data());
    c.buffer.consume(feed(parser, bytes, c.buffer.size(), headBytes, ec));
    if (c.buffer.size() == 0) c.buffer.shrink_to_fit();
    return ec || parser.is_done();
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
// into parser; true when the answer ended or failed (ec). The connection
// waits for its bytes without a buffer: they are read into the pool's room
// and parsed there, and only what the parser cannot take yet is kept. A
// failure the socket reports after the connection's own byte goes to late,
// to be taken as the next read's.
bool takeRead(plainConnection& c, plainPool& pool, answerParser& parser, std::size_t got,
              std::size_t& headBytes, error_code& late, error_code& ec) {
    if (!ec && !c.readIntoRoom) got = afterOwnByte(c, pool, late);
    // The bytes are taken here, before anything else runs.
    pool.freeRoom(c);
    if (ec == asio::error::eof) {
        if (!parser.got_some()) {
            // A head cut short is held, not parsed.
            ec = c.buffer.size() > 0 ? bhttp::error::partial_message : bhttp::error::end_of_stream;
            return true;
        }
        ec = {};
        parser.put_eof(ec);
        return true;
    }
    if (ec) return true;
    const std::span<char> room = pool.readSpace();
    if (c.buffer.size() > 0) {
        hold(c, room.first(got));
        return feedHeld(c, parser, headBytes, ec);
    }
    const std::size_t used = feed(parser, room.data(), got, headBytes, ec);
    // Bytes after the answer stay too: they keep the connection from reuse.
    if (used < got) hold(c, room.subspan(used, got - used));
    return ec || parser.is_done();
}

// Why a hop ended, after its request was written, before a whole head
// arrived. A connection that ended or failed may have carried the request
// to a server that acted on it.
std::string headCause(const error_code& ec, const hopDeadline& deadline) {
    if (deadline.passed()) return headersTimeoutCause();
    if (ec == bhttp::error::header_limit) return headTooLargeCause();
    // Worded as curl words a head cut short, too.
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
        return sentCause(eofCause);
    }
    if (ec.category() == asio::error::get_system_category()) {
        return sentCause(receiveCause(ec.value()));
    }
    return malformedAnswerCause();
}

std::string bodyCause(const answerParser& parser, const hopDeadline& deadline) {
    if (deadline.passed()) return bodyTimeoutCause();
    if (parser.badCoding()) return badCodingCause();
    return std::string(unexpectedEOFCause);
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
    std::size_t headBytes = 0;  // of the heads so far, interim ones included
    for (;;) {
        answerParser parser(hop, c, pool, req.method == "HEAD");
        // One answer, a head and its body, read here rather than in a
        // coroutine of its own, whose frame each answer would cost.
        if (c.buffer.size() == 0 || !feedHeld(c, parser, headBytes, ec)) {
            error_code late;
            for (;;) {
                std::size_t got = 0;
                if (late) {
                    ec = std::exchange(late, {});
                } else {
                    got = co_await receive(c, pool, ec);
                }
                if (takeRead(c, pool, parser, got, headBytes, late, ec)) break;
            }
        }
        if (hop.stoppedBySink) co_return afterExchange::spent;
        if (ec) {
            if (hop.final) {
                hop.failure = bodyCause(parser, deadline);
                co_return afterExchange::spent;
            }
            if (hop.redirect) break;  // its body is not needed to follow it
            hop.failure = headCause(ec, deadline);
            co_return afterExchange::spent;
        }
        if (!parser.interim()) {
            if (hop.redirect) hop.next = redirectTarget(req.url, *hop.head.findHeader("Location"));
            idleFor = parser.idleFor();
            const bool reusable = parser.keep_alive() && c.buffer.size() == 0;
            co_return reusable ? afterExchange::reusable : afterExchange::spent;
        }
    }
    hop.next = redirectTarget(req.url, *hop.head.findHeader("Location"));
    co_return afterExchange::spent;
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
        target.authorization = "Basic " + base64(parsed->user() + ":" + parsed->password());
    }
    return target;
}

asio::awaitable<void> plainHop(plainPool& pool, const clientRequest& req, const plainTarget& target,
                               plainClock::time_point at, hopState& hop) {
    hopDeadline deadline(pool, at);
    std::unique_ptr<plainConnection> connection = pool.take(target.key);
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
