// What the JSON reader makes of each input, for python_oracle.py to judge
// against Python's own json module. Reads one input per line of standard
// input, in hexadecimal; writes one line per input, five fields separated by
// tabs, each "!" when that way in fails:
//   parse        the value, in the tagged form below
//   decodeFirst  the same
//   scanRaw      kind, start-end of the whole value, then each member as
//                key@start-end or each element as start-end (byte offsets)
//   scanFirstRaw the same
//   rewrite      the text written, in hexadecimal
// Tagged form: n, t, f; i<int64>, u<uint64>; d<the double's 64 bits in hex>;
// s<bytes in hex>; [a,b]; {key-hex:value,...} in the object's own order. The
// form says nothing about JSON text, so what the reader gets wrong cannot be
// hidden by a writer that gets it wrong the same way.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"
#include "json/value.hpp"

namespace {

using namespace tavrin;

void hex(std::string& out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
}

std::string unhex(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(line.substr(i, 2)), nullptr, 16));
    return out;
}

void tagged(std::string& out, const json::value& v) {
    if (v.isNull()) {
        out += 'n';
    } else if (v.isBool()) {
        out += v.asBool() ? 't' : 'f';
    } else if (v.isInteger()) {
        out += 'i' + std::to_string(v.asInteger());
    } else if (v.isUnsigned()) {
        out += 'u' + std::to_string(v.asUnsigned());
    } else if (v.isNumber()) {
        char bits[17];
        std::snprintf(bits, sizeof bits, "%016llx",
                      static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v.asNumber())));
        out += 'd';
        out += bits;
    } else if (v.isString()) {
        out += 's';
        hex(out, v.asString());
    } else if (v.isArray()) {
        out += '[';
        const char* comma = "";
        for (const json::value& e : v.asArray()) {
            out += comma;
            tagged(out, e);
            comma = ",";
        }
        out += ']';
    } else {
        out += '{';
        const char* comma = "";
        for (const auto& [key, member] : v.asObject()) {
            out += comma;
            hex(out, key);
            out += ':';
            tagged(out, member);
            comma = ",";
        }
        out += '}';
    }
}

// Keeps what a scan hands over as offsets into the input.
class offsets final : public json::rawVisitor {
  public:
    explicit offsets(std::string_view input) : input_(input) {}
    void member(std::string_view key, std::string_view raw) override {
        pieces += ',';
        hex(pieces, key);
        pieces += '@' + extent(raw);
    }
    void element(std::string_view raw) override { pieces += ',' + extent(raw); }
    void whole(std::string_view raw) override { wholeExtent = extent(raw); }

    std::string wholeExtent;
    std::string pieces;

  private:
    std::string extent(std::string_view raw) const {
        const auto start = static_cast<std::size_t>(raw.data() - input_.data());
        return std::to_string(start) + '-' + std::to_string(start + raw.size());
    }
    std::string_view input_;
};

void field(std::string& out, const base::result<json::value>& v) {
    if (v) {
        tagged(out, *v);
    } else {
        out += '!';
    }
}

enum class extent { wholeText, firstOfStream };

void scanned(std::string& out, std::string_view input, extent what) {
    offsets seen(input);
    const auto type =
        what == extent::wholeText ? json::scanRaw(input, seen) : json::scanFirstRaw(input, seen);
    if (!type) {
        out += '!';
        return;
    }
    out += std::string(json::kindName(*type)) + ';' + seen.wholeExtent + seen.pieces;
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    std::string out;
    while (std::getline(std::cin, line)) {
        const std::string input = unhex(line);
        out.clear();
        field(out, json::parse(input));
        out += '\t';
        field(out, json::decodeFirst(input));
        out += '\t';
        scanned(out, input, extent::wholeText);
        out += '\t';
        scanned(out, input, extent::firstOfStream);
        out += '\t';
        std::string written;
        if (json::rewrite(written, input)) {
            hex(out, written);
        } else {
            out += '!';
        }
        out += '\n';
        std::cout << out;
    }
    return std::cout ? 0 : 1;
}
