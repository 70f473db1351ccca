#include "http/client/chunk_reader.hpp"

#include <algorithm>

namespace tavrin::http::outbound {

namespace {

// The largest chunk size curl takes: its file offsets are signed 64-bit.
constexpr std::uint64_t maxChunkSize = 0x7FFF'FFFF'FFFF'FFFF;
constexpr int maxSizeDigits = 16;
// Curl keeps a trailer line, with a CR LF and a NUL after it, in a buffer of
// 4 KiB.
constexpr std::size_t trailerRoom = 4 * 1024;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool chunkReader::refusedTrailer() const {
    return trailerNUL_ || (!trailerFolded_ && !trailerColon_) || trailerBytes_ + 3 > trailerRoom;
}

std::size_t chunkReader::read(std::string_view bytes, std::string_view& data) {
    data = {};
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        switch (state_) {
            case state::size: {
                const int value = hexValue(c);
                if (value < 0) {
                    if (digits_ == 0 || left_ > maxChunkSize) {
                        state_ = state::refused;
                        return i;
                    }
                    // This byte is the size line's too.
                    state_ = state::sizeLine;
                    continue;
                }
                if (digits_ == maxSizeDigits) {
                    state_ = state::refused;
                    return i;
                }
                left_ = left_ << 4 | static_cast<std::uint64_t>(value);
                ++digits_;
                break;
            }
            case state::sizeLine:
                if (c == '\n') state_ = left_ == 0 ? state::lineStart : state::data;
                break;
            case state::data: {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - i, left_));
                data = bytes.substr(i, n);
                left_ -= n;
                if (left_ == 0) state_ = state::dataEnd;
                return i + n;
            }
            case state::dataEnd:
                if (c == '\n') {
                    state_ = state::size;
                    digits_ = 0;
                } else if (c != '\r') {
                    state_ = state::refused;
                    return i;
                }
                break;
            case state::lineStart:
                if (c == '\n') {
                    state_ = state::done;
                    return i + 1;
                }
                if (c == '\r') {
                    state_ = state::lastLF;
                    break;
                }
                state_ = state::trailer;
                trailerBytes_ = 0;
                trailerFolded_ = c == ' ' || c == '\t';
                trailerColon_ = false;
                trailerNUL_ = false;
                continue;
            case state::trailer:
                if (c == '\r' || c == '\n') {
                    if (refusedTrailer()) {
                        state_ = state::refused;
                        return i;
                    }
                    state_ = c == '\r' ? state::trailerCR : state::lineStart;
                    break;
                }
                // Curl's buffer cannot take the byte and its NUL.
                if (trailerBytes_ + 2 > trailerRoom) {
                    state_ = state::refused;
                    return i;
                }
                ++trailerBytes_;
                trailerColon_ = trailerColon_ || c == ':';
                trailerNUL_ = trailerNUL_ || c == '\0';
                break;
            case state::trailerCR:
                if (c != '\n') {
                    state_ = state::refused;
                    return i;
                }
                state_ = state::lineStart;
                break;
            case state::lastLF:
                if (c != '\n') {
                    state_ = state::refused;
                    return i;
                }
                state_ = state::done;
                return i + 1;
            case state::done:
            case state::refused:
                return i;
        }
        ++i;
    }
    return i;
}

}  // namespace tavrin::http::outbound
