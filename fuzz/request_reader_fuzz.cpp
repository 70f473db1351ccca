// The server's request reader over a stream of pipelined requests, served
// as the server serves a connection: empty lines skipped between requests,
// the head looked at before the body, one request after another from the
// bytes left over. The stream fed in any pieces gives the same requests and
// the same end as the stream fed in one piece (up to when a fault is
// seen), and every request taken keeps the server's limits.
//
// Input layout: the number k of piece sizes (low four bits of the first
// byte), k size bytes, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "http/server/request_reader.hpp"

namespace {

using namespace tavrin;
using http::serving::parsed;
using http::serving::requestReader;

struct taken {
    std::string method, target, body;
    unsigned version = 0;
    std::vector<http::header> headers;
    bool keepAlive = false;
    std::size_t headSize = 0;
};

bool operator==(const taken& a, const taken& b) {
    if (a.headers.size() != b.headers.size()) return false;
    for (std::size_t i = 0; i < a.headers.size(); ++i)
        if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value)
            return false;
    return a.method == b.method && a.target == b.target && a.body == b.body &&
           a.version == b.version && a.keepAlive == b.keepAlive && a.headSize == b.headSize;
}

struct outcome {
    std::vector<taken> requests;
    // How the stream ended: between requests, inside one, refused by the
    // parser, or refused for an unsound head.
    std::string end = "between";
};

// A size byte: 1 to 200 bytes, or whole multiples of 1 KiB; 0 feeds an empty piece.
std::size_t pieceSize(std::uint8_t b) {
    if (b <= 200) return b;
    return static_cast<std::size_t>(b - 200) * 1024;
}

class connection {
  public:
    // Takes the next piece of the stream; false once the stream can go no further.
    bool take(std::string_view piece) {
        auto room = buffer_.prepare(piece.size());
        std::copy(piece.begin(), piece.end(), static_cast<char*>(room.data()));
        buffer_.commit(piece.size());
        for (;;) {
            if (!reader_) {
                http::serving::skipEmptyLines(buffer_);
                if (buffer_.size() == 0) return true;
                reader_.emplace(req_);
                out.end = "inside";
            }
            requestReader& reader = *reader_;
            boost::beast::error_code ec;
            const bool headBefore = reader.is_header_done();
            const parsed state = reader.feed(buffer_, ec);
            if (state == parsed::refused) {
                // Which fault is met first depends on how much the parser
                // has seen (a bad field inside a head that is also too
                // long), so only the refusal itself is compared.
                out.end = "refused";
                return false;
            }
            if (!headBefore && reader.is_header_done()) {
                FUZZ_CHECK(state != parsed::partial);
                FUZZ_CHECK(reader.headSize() <= requestReader::maxHeader);
                FUZZ_CHECK(req_.version == 10 || req_.version == 11);
                // The head is looked at before any of the body is read.
                FUZZ_CHECK(req_.body.empty());
                if (!reader.headIsSound()) {
                    out.end = "unsound";
                    return false;
                }
                headers_ = req_.headers.size();
            }
            if (state == parsed::partial) return true;
            if (state == parsed::head) continue;
            // Whole: the trailer added nothing to the head's fields.
            FUZZ_CHECK(req_.headers.size() == headers_);
            FUZZ_CHECK(req_.body.size() <= requestReader::maxBody);
            out.requests.push_back({req_.method, req_.target, req_.body, req_.version, req_.headers,
                                    reader.keep_alive(), reader.headSize()});
            reader_.reset();
            out.end = "between";
        }
    }

    outcome out;

  private:
    boost::beast::flat_buffer buffer_;
    http::request req_;
    std::optional<requestReader> reader_;
    std::size_t headers_ = 0;
};

outcome serve(std::string_view stream, const std::vector<std::uint8_t>& sizes) {
    connection conn;
    const bool anyProgress =
        std::any_of(sizes.begin(), sizes.end(), [](std::uint8_t b) { return pieceSize(b) > 0; });
    std::size_t next = 0;
    do {
        std::size_t n = stream.size();
        if (anyProgress) n = std::min(n, pieceSize(sizes[next++ % sizes.size()]));
        // A copy, so the reader cannot keep a view into the caller's bytes.
        const std::string piece(stream.substr(0, n));
        stream.remove_prefix(n);
        if (!conn.take(piece)) break;
    } while (!stream.empty());
    return conn.out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t count = data[0] & 0x0F;
    if (size < 1 + count) return 0;
    const std::vector<std::uint8_t> sizes(data + 1, data + 1 + count);
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + count,
                                  size - 1 - count);
    const outcome whole = serve(stream, {});
    const outcome pieces = serve(stream, sizes);
    FUZZ_CHECK(whole.requests == pieces.requests);
    // A fault inside a head may be met before the head's end has come, or
    // only once it has: a stream that stops there may end refused or not.
    const auto stopped = [](const outcome& o) { return o.end == "refused" || o.end == "inside"; };
    FUZZ_CHECK(whole.end == pieces.end || (stopped(whole) && stopped(pieces)));
    return 0;
}
