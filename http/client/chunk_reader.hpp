// Chunked framing of an answer's body, read as curl reads it, so that the
// client's own transport ends or refuses a chunked body exactly where the
// curl transport does, bare LF line ends included:
// - a size line is hexadecimal digits (at most 16, at most 2^63 - 1), then
//   anything up to and including a LF: extensions, CRs and other bytes are
//   passed over;
// - a chunk's data is followed by any number of CRs and a LF;
// - after the last chunk (size 0), trailer lines end with a LF or CR LF; one
//   with a NUL, with no colon (unless it starts with a space or tab, which
//   continues a field) or of 4,094 bytes or more is refused, as curl's
//   store of trailer fields refuses it; the body ends with an empty line (a
//   LF, or CR LF).
// Trailers are read past, not handed on. Pure; one reader per body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin::http::outbound {

class chunkReader {
  public:
    // Reads from the start of bytes the framing up to and including at most
    // one stretch of chunk data, which is set in data (a view into bytes,
    // empty when none came); returns how many bytes it used. It uses them
    // all unless the body ended or was refused among them.
    std::size_t read(std::string_view bytes, std::string_view& data);

    // The last chunk and its trailers have been read.
    bool done() const { return state_ == state::done; }
    // The framing does not read.
    bool refused() const { return state_ == state::refused; }

  private:
    enum class state {
        size,       // hexadecimal digits
        sizeLine,   // the rest of the size line
        data,       // a chunk's bytes
        dataEnd,    // CRs and the LF after them
        lineStart,  // a trailer line, or the empty line that ends the body
        trailer,    // inside a trailer line
        trailerCR,  // the LF after a trailer's CR
        lastLF,     // the LF of the empty line, after its CR
        done,
        refused,
    };

    // Whether the trailer line just ended is refused.
    bool refusedTrailer() const;

    state state_ = state::size;
    std::uint64_t left_ = 0;  // of the size read, or of the chunk's data
    int digits_ = 0;
    std::size_t trailerBytes_ = 0;
    bool trailerFolded_ = false;  // it starts with a space or tab
    bool trailerColon_ = false;
    bool trailerNUL_ = false;
};

}  // namespace tavrin::http::outbound
