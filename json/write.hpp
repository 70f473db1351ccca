// The JSON writer. Output is compact, object members are in byte-wise key
// order at every depth, and strings are escaped HTML-safely:
//   \" \\ \b \f \n \r \t; other bytes below 0x20 and < > & as \u00XX (lower-case
//   hex); U+2028 and U+2029 as \u2028 \u2029; each byte that is not part of
//   valid UTF-8 as \ufffd; everything else as UTF-8.
// Doubles take the shortest form that reads back to the same value: plain
// decimal when zero or when 1e-6 <= |x| < 1e21, otherwise exponent form
// (1e+21, 1.5e+300, 1e-7), so an integral double such as 100.0 is written 100
// and -0.0 as -0. Integers (int64 and uint64) are plain decimal, digit for
// digit. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tavrin::json {

// Appends the JSON text of v to out.
void write(std::string& out, const value& v);
void write(std::string& out, const object& o);
std::string write(const value& v);

// The pieces, for callers that assemble a document without building a value.
void writeString(std::string& out, std::string_view s);
void writeNumber(std::string& out, double d);
void writeInteger(std::string& out, std::int64_t i);

// How many bytes at the start of s writeString copies as they are: ASCII
// that needs no escape.
std::size_t plainPrefix(std::string_view s) noexcept;

}  // namespace tavrin::json
