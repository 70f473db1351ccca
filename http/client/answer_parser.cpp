#include "http/client/answer_parser.hpp"

#include <algorithm>
#include <bit>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <new>

#include "text/byte_scan.hpp"
#include "text/text.hpp"

namespace tavrin::http::outbound {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// The length of the head at the start of the n bytes, its blank line
// included, or 0 while it has not ended, found in one pass that also blanks
// the head's control bytes on the way. Lines end with CRLF or, as curl
// reads them too, a bare LF (bareLF says whether one did). A control byte
// that a field value cannot hold (a CR that does not end a line, any other
// byte below 0x20 but tab, and DEL) would make the parser refuse the whole
// answer, where the client's other transport passes such a value on for the
// layer above to judge. So it is read as 0x80, which keeps the value as
// unusable as it was (a space would be trimmed off an end and could make it
// look sound). A CR last in the bytes may yet end its line and is left as
// it is; a head not yet ended is scanned again, to no other effect, once
// more bytes come.
// Most of a head is printable: eight such bytes are passed over at once.
std::size_t scanHead(char* bytes, std::size_t n, bool& bareLF) {
    bareLF = false;
    for (std::size_t i = 0; i < n; ++i) {
        if constexpr (std::endian::native == std::endian::little) {
            while (i + 8 <= n) {
                const std::uint64_t x = text::bytes::load(bytes + i);
                if (const std::uint64_t hits =
                        text::bytes::control(x) | text::bytes::equalTo(x, 0x7F)) {
                    i += text::bytes::firstHit(hits);
                    break;
                }
                i += 8;
            }
            if (i == n) break;
        }
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c != 0x7F) continue;
        if (c == '\r') {
            if (i + 1 == n) return 0;
            if (bytes[i + 1] != '\n') bytes[i] = '\x80';
        } else if (c == '\n') {
            const bool crlf = i > 0 && bytes[i - 1] == '\r';
            bareLF = bareLF || !crlf;
            // The line that ends here is empty: so does the head.
            const std::size_t lineStart = crlf ? i - 1 : i;
            if (lineStart > 0 && bytes[lineStart - 1] == '\n') return i + 1;
        } else if (c != '\t') {
            bytes[i] = '\x80';
        }
    }
    return 0;
}

// A head's bytes with every bare LF made CRLF, into out.
void withCRLF(std::string_view head, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out.push_back('\r');
        out.push_back(head[i]);
    }
}

// The same, less its Content-Length fields, for a head that has a
// Transfer-Encoding field as well: false (out undefined) when it has not both.
bool withoutLength(std::string_view head, std::string& out) {
    out.clear();
    bool dropped = false;
    bool coded = false;
    while (!head.empty()) {
        const std::size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl == std::string_view::npos ? head.size() : nl);
        head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view name = line.substr(0, line.find(':'));
        if (boost::beast::iequals(name, "Content-Length")) {
            dropped = true;
            continue;
        }
        coded = coded || boost::beast::iequals(name, "Transfer-Encoding");
        out.append(line).append("\r\n");
    }
    return dropped && coded;
}

constexpr std::string_view statusLineStart = "HTTP/";

// "chunked" in any letter case; Beast has trimmed the value.
bool isChunked(std::string_view value) {
    constexpr std::string_view word = "chunked";
    if (value.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if ((value[i] | 0x20) != word[i]) return false;
    }
    return true;
}

// The seconds of digits, or -1 when they are none or too many.
long secondsOf(std::string_view digits) {
    if (digits.empty() || digits.size() > 9) return -1;
    long seconds = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return -1;
        seconds = seconds * 10 + (c - '0');
    }
    return seconds;
}

std::chrono::seconds boundOf(long seconds) {
    if (seconds < 0) return unhintedIdleBound;
    return std::chrono::seconds(seconds > 1 ? seconds - 1 : 0);
}

}  // namespace

std::chrono::seconds idleReuseBound(std::string_view keepAlive) {
    constexpr std::chrono::seconds unhinted = unhintedIdleBound;
    // Most servers send just "timeout=N".
    constexpr std::string_view plain = "timeout=";
    if (keepAlive.starts_with(plain)) {
        const long seconds = secondsOf(keepAlive.substr(plain.size()));
        if (seconds >= 0) return boundOf(seconds);
    }
    std::string_view rest = keepAlive;
    while (!rest.empty()) {
        const std::size_t end = rest.find(',');
        const std::string_view param = text::trimSpace(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos ||
            !boost::beast::iequals(text::trimSpace(param.substr(0, eq)), "timeout")) {
            continue;
        }
        std::string_view value = text::trimSpace(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return boundOf(secondsOf(value));
    }
    return unhinted;
}

bool isGzip(const responseHead& head) {
    const std::string* coding = head.findHeader("Content-Encoding");
    return coding != nullptr && boost::beast::iequals(*coding, "gzip");
}

gzipInflater::~gzipInflater() {
    if (stream_) inflateEnd(stream_.get());
}

bool gzipInflater::start() {
    if (stream_) return inflateReset(stream_.get()) == Z_OK;
    auto made = std::unique_ptr<z_stream>(new (std::nothrow) z_stream{});
    // 15 window bits plus 16: a gzip wrapper.
    if (made == nullptr || inflateInit2(made.get(), 15 + 16) != Z_OK) return false;
    stream_ = std::move(made);
    return true;
}

answerMessage::answerMessage(answerParser& owner) : owner_(owner) {
    // The bound is kept by answerParser::put, across interim heads; the
    // parser's own, above it, never comes into play.
    header_limit(static_cast<std::uint32_t>(2 * maxAnswerHeadBytes));
    body_limit(boost::none);
    skip(owner.headRequest_);
}

// Nothing asks to switch protocols, and a status outside 100 to 599 has no
// meaning: the answer is refused at its status line.
void answerMessage::on_response_impl(int status, boost::beast::string_view, int, error_code& ec) {
    owner_.formed_.status = static_cast<unsigned>(status);
    fields_ = 0;
    idleFor_ = unhintedIdleBound;
    if (status == 101) {
        fault_ = answerFault::switchingProtocols;
    } else if (status < 100 || status > 599) {
        fault_ = answerFault::badStatus;
    }
    if (fault_ != answerFault::none) ec = bhttp::error::bad_status;
}

// Trailers come after the head was given out and are not part of it. The
// fields go into the strings the last answer's left, which mostly hold them
// without growing.
void answerMessage::on_field_impl(bhttp::field known, boost::beast::string_view name,
                                  boost::beast::string_view value, error_code& ec) {
    if (headDone_) return;
    if (known == bhttp::field::keep_alive) idleFor_ = idleReuseBound(value);
    // Only chunked is decoded, once: any other coding would reach the
    // reader still coded.
    if (known == bhttp::field::transfer_encoding) {
        if (codingSeen_ || !isChunked(value)) {
            owner_.faultDetail_.assign(value);
            fault_ = answerFault::badTransferCoding;
            ec = bhttp::error::bad_transfer_encoding;
            return;
        }
        codingSeen_ = true;
    }
    putHeader(owner_.formed_.headers, fields_++, name, value);
}

void answerMessage::on_header_impl(error_code& ec) {
    headDone_ = true;
    responseHead& formed = owner_.formed_;
    formed.headers.resize(fields_);
    interim_ = formed.status >= 100 && formed.status < 200;
    // Asked before the receiver drops the coding it is decoded from.
    const bool gzip = isGzip(formed);
    wanted_ = owner_.events_.onHead(formed);
    if (!wanted_ || !gzip) return;
    inflating_ = true;
    inflatedLeft_ = owner_.maxInflated_;
    if (!owner_.inflater_.start()) {
        fault_ = answerFault::badCoding;
        ec = bhttp::error::bad_transfer_encoding;
    }
}

std::size_t answerMessage::on_body_impl(boost::beast::string_view body, error_code& ec) {
    take(body, ec);
    return body.size();
}

// What the data came with is read on after it, unless it stopped the answer.
std::size_t answerMessage::putChunks(std::string_view bytes, error_code& ec) {
    std::size_t used = 0;
    while (used < bytes.size() && !chunks_.done()) {
        std::string_view data;
        used += chunks_.read(bytes.substr(used), data);
        if (chunks_.refused()) {
            fault_ = answerFault::badChunk;
            ec = bhttp::error::bad_chunk;
            return used;
        }
        take(data, ec);
        if (ec) return used;
    }
    return used;
}

void answerMessage::take(std::string_view bytes, error_code& ec) {
    if (!wanted_ || bytes.empty()) return;
    if (!inflating_) {
        if (!owner_.events_.onBody(bytes)) ec = asio::error::operation_aborted;
        return;
    }
    if (inflated_) return;
    z_stream& z = owner_.inflater_.stream();
    const std::span<char> out = owner_.inflateRoom_;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    do {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        // What inflated before a fault is handed on first, however the input came.
        const bool bad = rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR;
        const std::size_t produced = out.size() - z.avail_out;
        if (produced > inflatedLeft_) {
            const bool more = inflatedLeft_ == 0 ||
                              owner_.events_.onBody(std::string_view(out.data(), inflatedLeft_));
            fault_ = more ? answerFault::inflatedTooLarge : answerFault::none;
            ec = more ? error_code(bhttp::error::body_limit) : asio::error::operation_aborted;
            return;
        }
        inflatedLeft_ -= produced;
        if (produced > 0 && !owner_.events_.onBody(std::string_view(out.data(), produced))) {
            ec = asio::error::operation_aborted;
            return;
        }
        if (bad) {
            fault_ = answerFault::badCoding;
            ec = bhttp::error::bad_transfer_encoding;
            return;
        }
        if (rc == Z_STREAM_END) {
            inflated_ = true;
            return;
        }
        if (rc == Z_BUF_ERROR) return;
    } while (z.avail_in > 0 || z.avail_out == 0);
}

answerFault answerParser::faultOf(const error_code& ec) {
    // What the message's callbacks found comes first.
    if (message_->fault() != answerFault::none) return message_->fault();
    if (ec == asio::error::operation_aborted) return answerFault::stopped;
    if (ec == bhttp::error::bad_transfer_encoding) {
        // Beast refuses a second chunked itself, before its field is handed
        // on; the first was chunked alone.
        faultDetail_ = "chunked, chunked";
        return answerFault::badTransferCoding;
    }
    if (ec == bhttp::error::bad_status) return answerFault::badStatus;
    return answerFault::malformed;
}

answerParser::answerParser(answerEvents& events, responseHead& formed, gzipInflater& inflater,
                           std::span<char> inflateRoom, bool headRequest, std::size_t maxInflated)
    : events_(events),
      formed_(formed),
      inflater_(inflater),
      inflateRoom_(inflateRoom),
      headRequest_(headRequest),
      maxInflated_(maxInflated) {
    message_.emplace(*this);
}

// A head is given to Beast only once it is whole, so that it forms and is
// handed on in one go; one with bare LF line ends goes as a CRLF copy, and
// one that Beast refuses for a length beside a transfer coding goes again
// without the length. A chunked body is read past Beast, which would wait
// for CR LF where curl takes a bare LF.
std::size_t answerParser::put(char* data, std::size_t n) {
    std::size_t taken = 0;
    while (taken < n && fault_ == answerFault::none) {
        if (message_->done()) {
            if (!message_->interim()) break;
            message_.emplace(*this);
        }
        char* bytes = data + taken;
        const std::size_t left = n - taken;
        const bool inHead = !message_->is_header_done();
        std::size_t length = 0;
        bool bareLF = false;
        if (inHead) {
            // Curl's test for an answer without a status line.
            const std::size_t prefix = std::min(left, statusLineStart.size());
            if (headBytes_ == 0 &&
                std::string_view(bytes, prefix) != statusLineStart.substr(0, prefix)) {
                fault_ = answerFault::http09;
                break;
            }
            length = scanHead(bytes, left, bareLF);
            if (headBytes_ + (length == 0 ? left : length) > maxAnswerHeadBytes) {
                fault_ = answerFault::headTooLarge;
                break;
            }
            if (length == 0) break;
        }
        error_code ec;
        std::size_t used = 0;
        if (message_->readsChunks()) {
            used = message_->putChunks(std::string_view(bytes, left), ec);
        } else if (bareLF) {
            withCRLF(std::string_view(bytes, length), lineEnds_);
            used = message_->put(asio::buffer(lineEnds_), ec) == lineEnds_.size() ? length : 0;
        } else {
            used = message_->put(asio::buffer(bytes, left), ec);
        }
        // Curl reads an answer that declares a length and a transfer coding
        // by its coding, where Beast refuses the pair.
        if ((ec == bhttp::error::bad_content_length || ec == bhttp::error::bad_transfer_encoding) &&
            inHead && withoutLength(std::string_view(bytes, length), lineEnds_)) {
            message_.emplace(*this);
            ec = {};
            used = message_->put(asio::buffer(lineEnds_), ec) == lineEnds_.size() ? length : 0;
        }
        taken += used;
        if (inHead && message_->is_header_done()) headBytes_ += length;
        if (ec) {
            // A whole head that Beast cannot finish is no head, however
            // much of the body came with it.
            if (ec == bhttp::error::need_more && (!inHead || message_->is_header_done())) break;
            fault_ = faultOf(ec);
        }
        if (used == 0) break;
    }
    return taken;
}

void answerParser::putEOF() {
    if (finished()) return;
    if (message_->done() || !message_->got_some()) {
        fault_ = answerFault::cutShort;
        return;
    }
    error_code ec;
    message_->put_eof(ec);
    if (ec) fault_ = answerFault::cutShort;
}

}  // namespace tavrin::http::outbound
