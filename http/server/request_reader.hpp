// The request parser: Beast's HTTP/1 parser with callbacks that fill a
// request in place, reusing the strings and header slots of the request it
// was given (no intermediate message, no per-field allocation once warm).
// It stops once the head is complete, so the server can look at the head
// before it reads any of the body. Fields of a chunked body's trailer are
// read past, never added to the request's headers.
// Internal to the HTTP server; one reader per request, on one loop thread.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>

#include "http/message.hpp"

namespace tavrin::http::serving {

// whole: the request is complete; head: its head has just become complete
// and its body is still to come (feed again for it); partial: more bytes
// are needed; refused: the parse failed.
enum class parsed { whole, head, partial, refused };

class requestReader : public boost::beast::http::basic_parser<true> {
  public:
    using error_code = boost::beast::error_code;

    // The largest header block accepted, from the request line to the empty
    // line, however many pieces it arrives in; a longer one fails with
    // boost::beast::http::error::header_limit. So does a chunk-size line or
    // a trailer longer than this.
    static constexpr std::uint32_t maxHeader = 64 * 1024;
    // The largest body accepted, counted after chunked decoding; a longer
    // one fails with boost::beast::http::error::body_limit as soon as its
    // length, declared or received, says so.
    static constexpr std::uint64_t maxBody = 1024 * 1024;

    // Sets the server's limits, maxHeader and maxBody. The body is not
    // reserved ahead: a caller that takes a declared length in one piece
    // reserves content_length() itself.
    explicit requestReader(request& req);

    // Parses the bytes buffered, consuming what it takes, up to the end of
    // the head (parsed::head, or parsed::whole for a request without body)
    // and, called again, through the body. Use it for every piece, which
    // put alone limits piece by piece. A head whose lines do not all end in
    // CR LF is refused as soon as such an ending has come, however the head
    // was split: the parser alone would refuse it when given it in one
    // piece, but wait for ever for a CR LF CR LF given it in several.
    parsed feed(boost::beast::flat_buffer& buffer, error_code& ec);

    // A Transfer-Encoding whose last coding is not chunked leaves the end of
    // the body unknown, an HTTP/1.0 request has no Transfer-Encoding at all,
    // an HTTP/1.1 request without exactly one Host (HTTP/1.0 at most one)
    // is ambiguous about its target, two Authorization fields about its
    // caller, and two Origin fields about the page that sent it: a proxy in
    // front may read any of them differently, so they are refused rather
    // than guessed at. For a parsed head.
    bool headIsSound() const noexcept;

    // The bytes the head took, from the request line to the empty line.
    std::size_t headSize() const noexcept { return headRead_; }

    // After parsed::head: whether the buffer held bytes past the head when
    // the head became complete. A client that sent its body along with
    // the head is not waiting for 100 Continue.
    bool bytesAfterHead() const noexcept { return bytesAfterHead_; }

  private:
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb method, string_view methodText,
                         string_view target, int version, error_code& ec) override;
    void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
    void on_finish_impl(error_code& ec) override;

    // Whether data, the head's bytes after the headRead_ the parser took,
    // hold a line that does not end in CR LF (a CR before anything but LF,
    // an LF after anything but CR).
    bool breaksLineEnds(boost::asio::const_buffer data) noexcept;

    request& req_;
    std::size_t fields_ = 0;
    std::size_t hosts_ = 0;
    std::size_t transferEncodings_ = 0;
    std::size_t authorizations_ = 0;
    std::size_t origins_ = 0;
    std::size_t headRead_ = 0;  // of the head, parsed by earlier pieces
    // How far into the head its lines are known to end in CR LF.
    std::size_t lineEndsChecked_ = 0;
    bool bytesAfterHead_ = false;
};

// Drops the empty lines an old client may send after a request's body.
void skipEmptyLines(boost::beast::flat_buffer& buffer);

}  // namespace tavrin::http::serving
