// The answer codec of the client's own HTTP/1.1 transport: the bytes of one
// exchange's answer in, as they arrive and in pieces of any size; its heads
// (interim 1xx ones, then the final one), the final answer's body, de-chunked
// (chunk_reader.hpp, as curl reads chunked framing) and gzip-inflated, and
// its end out, as events. No sockets and no clock: the transport reads and
// holds bytes, the parser only reads them. One parser per exchange, used on
// one thread.
#pragma once

#include <zlib.h>

#include <boost/beast/http/basic_parser.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/client/chunk_reader.hpp"
#include "http/message.hpp"

namespace tavrin::http::outbound {

// The most bytes an answer's head may take, status line to blank line (line
// ends included, interim heads counted with the final one), on every
// transport the client uses.
inline constexpr std::size_t maxAnswerHeadBytes = 64 * 1024;

// How long a connection may stay idle and still carry a request: one second
// less than the server's Keep-Alive "timeout=N" (keepAlive is that header's
// value, empty when there is none), or 4 s without one, so that a server
// closing it as it idles out rarely meets a request on its way. Zero: not
// reused.
std::chrono::seconds idleReuseBound(std::string_view keepAlive);
inline constexpr std::chrono::seconds unhintedIdleBound{4};

// The coding the transport decodes: gzip, by any letter case.
bool isGzip(const responseHead& head);

// The gzip inflater of a connection, made on first use and kept for the
// gzip answers after it.
class gzipInflater {
  public:
    gzipInflater() = default;
    gzipInflater(const gzipInflater&) = delete;
    gzipInflater& operator=(const gzipInflater&) = delete;
    ~gzipInflater();

    // Readies it for a new gzip body; false when there is no memory for it.
    bool start();
    z_stream& stream() { return *stream_; }

  private:
    std::unique_ptr<z_stream> stream_;
};

// What the parser hands on.
class answerEvents {
  public:
    // A head has ended (interim ones too), formed in formed, which the
    // receiver may change. True when the body is wanted, decoded; the body
    // of a head that is not is read past.
    virtual bool onHead(responseHead& formed) = 0;
    // Bytes of a wanted body, in order; false stops the answer.
    virtual bool onBody(std::string_view bytes) = 0;

  protected:
    ~answerEvents() = default;
};

// Why an answer could not be read to its end.
enum class answerFault {
    none,
    headTooLarge,        // the heads passed maxAnswerHeadBytes
    malformed,           // not an HTTP/1.x answer
    http09,              // no status line: an HTTP/0.9 answer
    switchingProtocols,  // a 101, which nothing asked for
    badStatus,           // a status below 100 or above 599
    badTransferCoding,   // a transfer coding other than chunked alone
    badChunk,            // chunked framing that does not read (chunk_reader.hpp)
    cutShort,            // the peer closed before the answer's end
    badCoding,           // a gzip body that does not inflate
    inflatedTooLarge,    // it inflates past the parser's bound
    stopped,             // onBody said stop
};

class answerParser;

// One answer (head and body) as Beast's parser reads it; answerParser's part.
class answerMessage final : public boost::beast::http::basic_parser<false> {
  public:
    explicit answerMessage(answerParser& owner);

    bool interim() const { return interim_; }
    // The answer has ended: Beast's part, or the chunked body read past it.
    bool done() const { return is_done() || chunks_.done(); }
    // Whether its body is chunked, so given to putChunks rather than to Beast
    // once the head has ended.
    bool readsChunks() const { return is_header_done() && !is_done() && chunked(); }
    // Reads chunked framing from bytes and takes the chunks' data; returns
    // the count used.
    std::size_t putChunks(std::string_view bytes, boost::system::error_code& ec);
    // Why it stopped, where its callbacks found the fault; else none.
    answerFault fault() const { return fault_; }
    std::chrono::seconds idleFor() const { return idleFor_; }

  private:
    using error_code = boost::system::error_code;

    void on_request_impl(boost::beast::http::verb, boost::beast::string_view,
                         boost::beast::string_view, int, error_code&) override {}
    void on_response_impl(int status, boost::beast::string_view, int, error_code&) override;
    void on_field_impl(boost::beast::http::field known, boost::beast::string_view name,
                       boost::beast::string_view value, error_code&) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override;
    // Beast never reads a chunked body here (putChunks does).
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
    void take(std::string_view bytes, error_code& ec);

    answerParser& owner_;
    chunkReader chunks_;
    std::size_t fields_ = 0;
    std::size_t inflatedLeft_ = 0;  // before the bound is passed
    std::chrono::seconds idleFor_{};
    answerFault fault_ = answerFault::none;
    bool headDone_ = false;
    bool interim_ = false;
    bool codingSeen_ = false;  // a Transfer-Encoding field
    bool wanted_ = false;      // the body goes to the events
    bool inflating_ = false;   // and is inflated first
    bool inflated_ = false;    // the gzip stream has ended; what follows is ignored
};

class answerParser {
  public:
    // formed is where heads form (its strings reused from one to the next);
    // inflateRoom takes inflated bytes before they are handed on, at most
    // maxInflated of them in all, so that a small gzip body cannot make
    // endless work. A HEAD request's answer has no body whatever its head
    // says.
    answerParser(answerEvents& events, responseHead& formed, gzipInflater& inflater,
                 std::span<char> inflateRoom, bool headRequest, std::size_t maxInflated);
    answerParser(const answerParser&) = delete;
    answerParser& operator=(const answerParser&) = delete;

    // Takes what it can of the n bytes at data and returns the count taken;
    // it may change bytes of a head in place. Bytes not taken are to be
    // given again, with what arrives after them, unless the answer has
    // ended (they follow it) or failed.
    std::size_t put(char* data, std::size_t n);
    // The peer closed: the end of a body that only a close ends, else cutShort.
    void putEOF();

    // The final answer has ended, or the answer failed.
    bool finished() const {
        return fault_ != answerFault::none || (message_->done() && !message_->interim());
    }
    answerFault fault() const { return fault_; }
    // What the fault names: the transfer coding refused.
    const std::string& faultDetail() const { return faultDetail_; }
    // Whether the final answer lets its connection carry another exchange.
    bool keepAlive() const { return message_->keep_alive(); }
    // How long that connection may idle first (idleReuseBound).
    std::chrono::seconds idleFor() const { return message_->idleFor(); }

  private:
    friend class answerMessage;

    answerFault faultOf(const boost::system::error_code& ec);

    answerEvents& events_;
    responseHead& formed_;
    gzipInflater& inflater_;
    std::span<char> inflateRoom_;
    bool headRequest_;
    std::size_t maxInflated_;
    std::size_t headBytes_ = 0;  // of the whole heads so far
    answerFault fault_ = answerFault::none;
    std::string faultDetail_;
    std::string lineEnds_;  // a head with bare LF line ends, given to Beast with CRLF
    std::optional<answerMessage> message_;  // the answer being read
};

}  // namespace tavrin::http::outbound
