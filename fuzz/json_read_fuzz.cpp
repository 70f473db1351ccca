// The JSON reader over any text: the raw forms accept exactly what the
// decoding forms accept (but for numbers out of range), give the same
// messages and kinds, and their member and element texts decode to the
// decoded value's parts; readings that keep nested levels agree with the
// flat reading of each piece. A number without fraction or exponent reads as
// an integer that writes back as the same text exactly when it fits 64 bits
// (but -0). The scans agree with the raw forms, and rewrite with parse then
// write.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "tests/reference/json_raw_tree.hpp"
#include "text/text.hpp"

namespace {

using namespace tavrin;

json::kind kindOf(const json::value& v) {
    if (v.isNull()) return json::kind::null;
    if (v.isBool()) return json::kind::boolean;
    if (v.isString()) return json::kind::string;
    if (v.isArray()) return json::kind::array;
    if (v.isObject()) return json::kind::object;
    return json::kind::number;
}

bool isOutOfRange(const std::string& message) {
    return message.starts_with("number ") && message.ends_with(" out of range");
}

bool onlyWhiteSpace(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void checkNumber(std::string_view token, const json::value& v) {
    const bool plainDigits = token.find_first_of(".eE") == std::string_view::npos;
    if (v.isInteger() || v.isUnsigned()) {
        FUZZ_CHECK(plainDigits && json::write(v) == token);
        return;
    }
    FUZZ_CHECK(v.isNumber());
    const double d = v.asNumber();
    if (token == "-0") FUZZ_CHECK(d == 0 && std::signbit(d));
    // Plain digits read as a double only beyond both 64-bit ranges.
    if (plainDigits && token != "-0") FUZZ_CHECK(d >= 0x1p64 || d <= -0x1p63);
}

// Pieces of nested containers are checked a few levels down only, so deep
// inputs stay linear.
constexpr int checkedLevels = 4;

void checkPieces(const json::rawValue& raw, const json::value& v, int level) {
    FUZZ_CHECK(raw.type == kindOf(v) && json::rawKind(raw.raw) == raw.type);
    auto whole = json::parse(raw.raw);
    FUZZ_CHECK(whole && *whole == v);
    if (raw.type == json::kind::number) checkNumber(raw.raw, v);
    if (level >= checkedLevels) return;

    if (raw.type == json::kind::string) {
        FUZZ_CHECK(json::decodeString(raw.raw) == v.asString());
    } else if (raw.type == json::kind::array) {
        const json::array& elements = v.asArray();
        FUZZ_CHECK(raw.elements.size() == elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i) {
            auto piece = json::parseRaw(raw.elements[i]);
            FUZZ_CHECK(piece);
            checkPieces(*piece, elements[i], level + 1);
        }
    } else if (raw.type == json::kind::object) {
        const json::object& obj = v.asObject();
        std::map<std::string, std::string_view> last;
        for (const json::rawMember& m : raw.members)
            last[m.key] = m.raw;
        FUZZ_CHECK(last.size() == obj.size());
        for (const auto& [key, text] : last) {
            const json::value* member = obj.find(key);
            FUZZ_CHECK(member != nullptr);
            auto piece = json::parseRaw(text);
            FUZZ_CHECK(piece);
            checkPieces(*piece, *member, level + 1);

            const json::rawMember* found = json::findMember(raw.members, key);
            FUZZ_CHECK(found != nullptr);
            FUZZ_CHECK(found->key == key || text::equalFold(found->key, key));
            if (found->key == key) FUZZ_CHECK(found->raw == text);
        }
    }
}

// A reading that keeps levels: every member or element has its child, of
// the same text, itself holding what a reading of that text alone gives.
void checkChildren(const json::rawValue& raw, int levels) {
    const std::size_t pieces =
        raw.type == json::kind::object ? raw.members.size() : raw.elements.size();
    if (levels <= 1 || (raw.type != json::kind::object && raw.type != json::kind::array)) {
        FUZZ_CHECK(raw.children.empty());
        return;
    }
    FUZZ_CHECK(raw.children.size() == pieces);
    for (std::size_t i = 0; i < pieces; ++i) {
        const json::rawValue& child = raw.children[i];
        const std::string_view text =
            raw.type == json::kind::object ? raw.members[i].raw : raw.elements[i];
        FUZZ_CHECK(child.raw == text && child.type == json::rawKind(text));
        auto alone = json::parseRaw(text);
        FUZZ_CHECK(alone && alone->members.size() == child.members.size() &&
                   alone->elements == child.elements);
        for (std::size_t j = 0; j < child.members.size(); ++j) {
            FUZZ_CHECK(alone->members[j].key == child.members[j].key &&
                       alone->members[j].raw == child.members[j].raw);
        }
        checkChildren(child, levels - 1);
    }
}

// Collects what a scan hands over, as parseRaw keeps it.
class collector final : public json::rawVisitor {
  public:
    void member(std::string_view key, std::string_view raw) override {
        members.push_back({std::string(key), raw});
    }
    void element(std::string_view raw) override { elements.push_back(raw); }

    std::vector<json::rawMember> members;
    std::vector<std::string_view> elements;
};

// A scan accepts what its raw form accepts, with the same message, and hands
// over the same members and elements.
void checkScan(const base::result<json::kind>& scanned, const collector& seen,
               const base::result<json::rawValue>& raw) {
    FUZZ_CHECK(scanned.has_value() == raw.has_value());
    if (!scanned) {
        FUZZ_CHECK(scanned.error().message() == raw.error().message());
        return;
    }
    FUZZ_CHECK(*scanned == raw->type && seen.elements == raw->elements);
    FUZZ_CHECK(seen.members.size() == raw->members.size());
    for (std::size_t i = 0; i < seen.members.size(); ++i) {
        FUZZ_CHECK(seen.members[i].key == raw->members[i].key);
        FUZZ_CHECK(seen.members[i].raw == raw->members[i].raw);
    }
}

// Both scans agree with the raw forms; rewrite writes exactly what parse then
// write give, and fails exactly where parse fails.
void checkScansAndRewrite(std::string_view input, const base::result<json::value>& whole,
                          const base::result<json::rawValue>& wholeRaw,
                          const base::result<json::rawValue>& firstRaw) {
    collector all;
    checkScan(json::scanRaw(input, all), all, wholeRaw);
    collector first;
    checkScan(json::scanFirstRaw(input, first), first, firstRaw);

    std::string out = "x";
    const bool rewritten = json::rewrite(out, input);
    FUZZ_CHECK(rewritten == whole.has_value());
    FUZZ_CHECK(out == (whole ? "x" + json::write(*whole) : "x"));
}

// Either both forms fail with one message, or both succeed and agree, or
// only the decoding form fails, on a number out of range.
void checkPair(const base::result<json::value>& decoded, const base::result<json::rawValue>& raw) {
    if (decoded) {
        FUZZ_CHECK(raw);
        checkPieces(*raw, *decoded, 0);
    } else if (raw) {
        FUZZ_CHECK(isOutOfRange(decoded.error().message()));
    } else {
        FUZZ_CHECK(!decoded.error().message().empty());
        FUZZ_CHECK(decoded.error().message() == raw.error().message());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    auto whole = json::parse(input);
    auto wholeRaw = json::parseRaw(input);
    checkPair(whole, wholeRaw);
    for (int levels = 2; levels <= 3; ++levels) {
        auto deep = json::parseRaw(input, levels);
        FUZZ_CHECK(deep.has_value() == wholeRaw.has_value());
        if (!deep) {
            FUZZ_CHECK(deep.error().message() == wholeRaw.error().message());
            continue;
        }
        FUZZ_CHECK(deep->raw == wholeRaw->raw && deep->elements == wholeRaw->elements);
        checkChildren(*deep, levels);
    }

    auto first = json::decodeFirst(input);
    auto firstRaw = json::decodeFirstRaw(input);
    checkPair(first, firstRaw);
    checkScansAndRewrite(input, whole, wholeRaw, firstRaw);
    if (whole) FUZZ_CHECK(first && *first == *whole);
    if (onlyWhiteSpace(input)) FUZZ_CHECK(!first && first.error().message() == "EOF");
    if (firstRaw) {
        // The first value starts after white space only, and is where it was read.
        const std::size_t at = static_cast<std::size_t>(firstRaw->raw.data() - input.data());
        FUZZ_CHECK(at + firstRaw->raw.size() <= input.size());
        FUZZ_CHECK(onlyWhiteSpace(input.substr(0, at)));
        // It is all of that value: read alone, it gives what the stream gave.
        auto alone = json::parseRaw(firstRaw->raw);
        FUZZ_CHECK(alone && alone->type == firstRaw->type);
        if (first) {
            auto decoded = json::parse(firstRaw->raw);
            FUZZ_CHECK(decoded && *decoded == *first);
        }
    }
    return 0;
}
