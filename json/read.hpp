// The JSON reader. The ways in:
//   parse        one whole text: exactly one value with only JSON white space
//                (space, tab, CR, LF) around it.
//   decodeFirst  the first value of a stream; nothing after it is looked at.
//   scanRaw /    like parse / decodeFirst, but check syntax only and hand the
//   scanFirstRaw top-level value's members (or elements) to a visitor, their
//                raw text byte for byte, as they are met; numbers are
//                range-checked when decoded, so a record can take a member's
//                value undecoded.
//   rewrite      parse, then write, in one pass that builds no value.
// Reading rules: a number without fraction or exponent that fits int64 or
// uint64 reads as that integer, exactly (but -0, a double); every other number
// is a double, and one a double cannot hold (1e400) is an error (underflow
// reads as zero); invalid UTF-8 and lone surrogate escapes in strings read as
// U+FFFD; raw control bytes in strings are errors; nesting deeper than
// maxDepth is an error, so no input can exhaust the stack.
// Messages: "unexpected end of JSON input" (parse of empty or cut-off text),
// "EOF" (decodeFirst of empty or white-space-only input), "unexpected EOF"
// (decodeFirst cut off inside the value), otherwise a sentence saying what
// was wrong, e.g. "invalid character 'x' looking for beginning of value".
// Pure and thread-safe; rewrite keeps working buffers per thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"

namespace tavrin::json {

inline constexpr int maxDepth = 1000;

base::result<value> parse(std::string_view text);
base::result<value> decodeFirst(std::string_view stream);

// g++ 12 takes scoped enumerators for shadows of the array and object types.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class kind { null, boolean, number, string, array, object };
#pragma GCC diagnostic pop

// "null", "bool", "number", "string", "array" or "object", for messages.
std::string_view kindName(kind k) noexcept;

// Takes the members (or elements) of a scanned value as the scan meets them,
// in input order. The views last only for the call (keys) or as long as the
// input (raw texts).
class rawVisitor {
  public:
    // Before a member's value is read: the visitor to scan that value with
    // too, when it is an object or array, or nullptr to pass over it. The
    // same pass then goes down, so nothing is read twice.
    virtual rawVisitor* enterMember(std::string_view) { return nullptr; }
    // One member of an object, once read: its key decoded, its value's raw
    // text.
    virtual void member(std::string_view, std::string_view) {}
    // The same for an element of an array.
    virtual rawVisitor* enterElement() { return nullptr; }
    virtual void element(std::string_view) {}
    // The scanned top-level value itself once it is read, its raw text first
    // to last character (white space around it left out).
    virtual void whole(std::string_view) {}

  protected:
    ~rawVisitor() = default;
};

// Read as parse and decodeFirst read, with their messages, but for numbers
// out of range, and hand the top-level value's members or elements to
// visitor, so nothing is allocated for them. Give the value's kind; on
// failure, what the visitor was given is to be disregarded.
base::result<kind> scanRaw(std::string_view text, rawVisitor& visitor);
base::result<kind> scanFirstRaw(std::string_view stream, rawVisitor& visitor);

// Whether a member's key fills the field name by the record rule: equal to
// name, or equal under Unicode simple case folding.
bool fillsField(std::string_view key, std::string_view name);

// A visitor that keeps, for each of a few field names, the raw text of the
// member that fills it (the last when several do); empty when none.
class fieldScan final : public rawVisitor {
  public:
    fieldScan(std::span<const std::string_view> names, std::span<std::string_view> found) noexcept
        : names_(names), found_(found) {}
    void member(std::string_view key, std::string_view raw) override;

  private:
    std::span<const std::string_view> names_;
    std::span<std::string_view> found_;
};

// Appends to out the text write(*parse(text)) gives, without building the
// value: members sorted and repeated keys resolved as parse resolves them,
// strings re-escaped, numbers in the writer's form. False, with out left as
// it was, exactly when parse(text) fails. Its working buffers are kept per
// thread, so a steady stream of documents allocates nothing but out.
bool rewrite(std::string& out, std::string_view text);
// The same for the text a string value holds, from the raw text of the
// string (which must come from the reader).
bool rewriteString(std::string& out, std::string_view raw);

// The kind of a raw value taken from the reader (its first byte tells).
kind rawKind(std::string_view raw) noexcept;

// Decodes the raw text of a string value (raw must come from the reader).
std::string decodeString(std::string_view raw);
// The same, appended to out.
void decodeString(std::string& out, std::string_view raw);

}  // namespace tavrin::json
