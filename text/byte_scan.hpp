// Eight bytes at a time, for loops that look for the few bytes that end a
// run (the JSON reader's and writer's strings, an answer head's line ends):
// masks whose lowest set bit marks the first byte of a word that the loop
// must look at. The borrow in these tests can only set bits above a real
// hit, so the lowest is exact; the higher bits mean nothing. Words are read
// little-endian, so callers use them only on such machines. Pure.
#pragma once

#include <cstdint>
#include <cstring>

namespace tavrin::text::bytes {

inline constexpr std::uint64_t ones = 0x0101010101010101ULL;
inline constexpr std::uint64_t highs = 0x8080808080808080ULL;

inline std::uint64_t load(const char* p) noexcept {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// Bytes equal to c.
inline std::uint64_t equalTo(std::uint64_t x, char c) noexcept {
    const std::uint64_t v = x ^ (ones * static_cast<unsigned char>(c));
    return (v - ones) & ~v & highs;
}

// Bytes below c, which is at most 0x80.
inline std::uint64_t below(std::uint64_t x, unsigned char c) noexcept {
    return (x - ones * c) & ~x & highs;
}

// Bytes below 0x20.
inline std::uint64_t control(std::uint64_t x) noexcept {
    return below(x, 0x20);
}

// Bytes of 0x80 and above.
inline std::uint64_t high(std::uint64_t x) noexcept {
    return x & highs;
}

// The byte a mask's lowest hit marks, counted from the word's first.
inline std::size_t firstHit(std::uint64_t mask) noexcept {
    return static_cast<std::size_t>(__builtin_ctzll(mask)) / 8;
}

}  // namespace tavrin::text::bytes
