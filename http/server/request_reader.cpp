#include "http/server/request_reader.hpp"

#include <boost/beast/http/error.hpp>
#include <string_view>

namespace tavrin::http::serving {

namespace beast = boost::beast;

requestReader::requestReader(request& req) : req_(req) {
    header_limit(maxHeader);
    body_limit(maxBody);
    // Stops at the end of the head; the body is parsed eagerly once asked for.
    eager(false);
    req_.body.clear();
}

namespace {

// A last chunk whose line has come in fewer than five bytes in all ("0\r\n",
// "0\r\n\r", "00\r\n"). Beast asserts that a last chunk it has begun comes
// back with five bytes at least, which a client sending in small pieces need
// not give; fewer than the five of "0\r\n\r\n" cannot end the body anyway.
bool isShortLastChunk(const beast::flat_buffer& buffer) {
    constexpr std::size_t lastChunk = 5;
    const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    return bytes.size() < lastChunk && bytes.starts_with('0') &&
           bytes.find('\n') != std::string_view::npos;
}

}  // namespace

parsed requestReader::feed(beast::flat_buffer& buffer, error_code& ec) {
    while (!is_done()) {
        const bool inHead = !is_header_done();
        if (!inHead && chunked() && isShortLastChunk(buffer)) return parsed::partial;
        // The parser limits a head by the bytes it is given at once, counted
        // from after the request line, and waits for a whole chunk-size line
        // or trailer however long it grows; so it is given no more than the
        // rest of maxHeader in the head and maxHeader in the body, and what
        // does not end within them is refused.
        const std::size_t window = inHead ? maxHeader - headRead_ : maxHeader;
        boost::asio::const_buffer data = buffer.data();
        if (data.size() > window) data = boost::asio::const_buffer(data.data(), window);
        const std::size_t n = put(data, ec);
        buffer.consume(n);
        if (inHead) headRead_ += n;
        if (ec == beast::http::error::need_more || (!ec && n == 0)) {
            ec = {};
            // Parsed up to a part that did not end within the window: parse
            // on from there.
            if (n != 0) continue;
            if (data.size() == window) {
                ec = beast::http::error::header_limit;
                return parsed::refused;
            }
            // Once it has waited, the parser looks at a head again only when
            // a CR LF CR LF has come, which a head with other line ends
            // never brings.
            if (inHead && breaksLineEnds(data)) {
                ec = beast::http::error::bad_line_ending;
                return parsed::refused;
            }
            return parsed::partial;
        }
        if (ec) return parsed::refused;
        if (inHead && is_header_done()) {
            eager(true);
            if (!is_done()) {
                bytesAfterHead_ = buffer.size() != 0;
                return parsed::head;
            }
        }
    }
    return parsed::whole;
}

bool requestReader::breaksLineEnds(boost::asio::const_buffer data) noexcept {
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    // Counted from the start of the head, so that what the parser takes in
    // between needs no count of its own. The byte before the first is the
    // LF that ended a line the parser took, if any.
    std::size_t i = lineEndsChecked_ > headRead_ ? lineEndsChecked_ - headRead_ : 0;
    for (; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return true;
        if (bytes[i] == '\r') {
            // Known once the next byte has come.
            if (i + 1 == bytes.size()) break;
            if (bytes[i + 1] != '\n') return true;
        }
    }
    lineEndsChecked_ = headRead_ + i;
    return false;
}

bool requestReader::headIsSound() const noexcept {
    if (transferEncodings_ > 0 && (!chunked() || req_.version < 11)) return false;
    if (authorizations_ > 1 || origins_ > 1) return false;
    return req_.version >= 11 ? hosts_ == 1 : hosts_ <= 1;
}

void requestReader::on_request_impl(beast::http::verb, string_view methodText, string_view target,
                                    int version, error_code& ec) {
    req_.method.assign(methodText);
    req_.target.assign(target);
    req_.version = static_cast<unsigned>(version);
    ec = {};
}

void requestReader::on_response_impl(int, string_view, int, error_code& ec) {
    ec = {};
}

void requestReader::on_field_impl(beast::http::field name, string_view nameText, string_view value,
                                  error_code& ec) {
    ec = {};
    // A trailer: its fields were never seen by whatever looked at the head.
    if (is_header_done()) return;
    if (name == beast::http::field::host) ++hosts_;
    if (name == beast::http::field::transfer_encoding) ++transferEncodings_;
    if (name == beast::http::field::authorization) ++authorizations_;
    if (name == beast::http::field::origin) ++origins_;
    putHeader(req_.headers, fields_++, nameText, value);
}

void requestReader::on_header_impl(error_code& ec) {
    req_.headers.resize(fields_);
    ec = {};
}

void requestReader::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) {
    ec = {};
}

std::size_t requestReader::on_body_impl(string_view body, error_code& ec) {
    req_.body.append(body.data(), body.size());
    ec = {};
    return body.size();
}

void requestReader::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) {
    ec = {};
}

std::size_t requestReader::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
    return on_body_impl(body, ec);
}

void requestReader::on_finish_impl(error_code& ec) {
    ec = {};
}

void skipEmptyLines(beast::flat_buffer& buffer) {
    const auto* data = static_cast<const char*>(buffer.data().data());
    std::size_t n = 0;
    while (n < buffer.size() && (data[n] == '\r' || data[n] == '\n'))
        ++n;
    if (n != 0) buffer.consume(n);
}

}  // namespace tavrin::http::serving
