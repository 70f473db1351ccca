// The JSON tree kept whole, for tests, fuzz harnesses and benchmarks: a value
// checked for syntax but not decoded, with the raw text of each member (or
// element) byte for byte, and on request the same for their children a few
// levels down. It is the general form the gateway's scans are checked
// against, built only on the json module's public reader; the gateway itself
// never keeps a tree. Pure and thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/read.hpp"

namespace tavrin::json {

struct rawMember {
    std::string key;       // decoded key
    std::string_view raw;  // the value's text, first to last character
};

// raw views the input, so the input must outlive it.
struct rawValue {
    kind type = kind::null;
    std::string_view raw;
    std::vector<rawMember> members;          // filled for objects, in input order
    std::vector<std::string_view> elements;  // filled for arrays, in order
    // With parseRaw(text, levels > 1): one child per member or element, in
    // the same order.
    std::vector<rawValue> children;
};

// Reads as parse (parseRaw) or decodeFirst (decodeFirstRaw) read, with their
// messages, but checks syntax only: numbers are range-checked when decoded.
// levels > 1 also keeps the children of members and elements, that many
// levels down, in rawValue::children.
base::result<rawValue> parseRaw(std::string_view text, int levels = 1);
base::result<rawValue> decodeFirstRaw(std::string_view stream);

// The member that fills the field name by the record rule (fillsField); when
// several keys match, the last one wins. nullptr when none matches.
const rawMember* findMember(std::span<const rawMember> members, std::string_view name);

}  // namespace tavrin::json
