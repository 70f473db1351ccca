// zlib helpers for the tests that send compressed MCP answers.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace tavrin::testing {

// Compresses data through an initialised stream with the given flush mode
// and returns the bytes it produced.
inline std::string deflateSome(z_stream& z, std::string_view data, int flush) {
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
}

// The whole gzip encoding of data.
inline std::string gzip(std::string_view data) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out = deflateSome(z, data, Z_FINISH);
    deflateEnd(&z);
    return out;
}

}  // namespace tavrin::testing
