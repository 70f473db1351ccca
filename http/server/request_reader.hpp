// The request parser: Beast's HTTP/1 parser with callbacks that fill a
// request in place, reusing the strings and header slots of the request it
// was given (no intermediate message, no per-field allocation once warm).
// Internal to the HTTP server; one reader per request, on one loop thread.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>

#include "http/message.hpp"

namespace tavrin::http::serving {

enum class parsed { whole, partial, refused };

class requestReader : public boost::beast::http::basic_parser<true> {
  public:
    using error_code = boost::beast::error_code;

    // The largest header block accepted, from the request line to the empty
    // line, however many pieces it arrives in; a longer one fails with
    // boost::beast::http::error::header_limit.
    static constexpr std::uint32_t maxHeader = 64 * 1024;
    // The largest body accepted, counted after chunked decoding; a longer
    // one fails with boost::beast::http::error::body_limit as soon as its
    // length, declared or received, says so.
    static constexpr std::uint64_t maxBody = 1024 * 1024;

    // Sets the server's limits, maxHeader and maxBody, and parsing the body
    // along with the head when it is there.
    explicit requestReader(request& req);

    // Parses the bytes buffered, consuming what it takes: the request is
    // whole, needs more bytes, or failed with ec. Use it for every piece of
    // the head, which put alone limits piece by piece.
    parsed feed(boost::beast::flat_buffer& buffer, error_code& ec);

    // A Transfer-Encoding whose last coding is not chunked leaves the end of
    // the body unknown, an HTTP/1.0 request has no Transfer-Encoding at all,
    // and an HTTP/1.1 request without exactly one Host (HTTP/1.0 at most one)
    // is ambiguous about its target: a proxy in front may read any of them
    // differently, so they are refused rather than guessed at. For a parsed
    // head.
    bool framingIsSound() const noexcept;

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

    request& req_;
    std::size_t fields_ = 0;
    std::size_t hosts_ = 0;
    std::size_t transferEncodings_ = 0;
    std::size_t headerRead_ = 0;  // of the head, parsed by earlier pieces
};

}  // namespace tavrin::http::serving
