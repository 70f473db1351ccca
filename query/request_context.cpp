#include "query/request_context.hpp"

#include <bit>
#include <boost/beast/core/string.hpp>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace tavrin::query {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// xoshiro256**, seeded once per thread from the system's entropy: a few
// instructions a draw where the Mersenne twister costs hundreds, and ample
// for ids that only need not repeat.
class randomBits {
  public:
    randomBits() {
        std::random_device device;
        std::uint64_t seed = (std::uint64_t{device()} << 32) | device();
        for (auto& word : state_) {  // splitmix64 spreads the seed over the state
            seed += 0x9E3779B97F4A7C15;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
            word = z ^ (z >> 31);
        }
    }
    std::uint64_t next() noexcept {
        const std::uint64_t out = std::rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = std::rotl(state_[3], 45);
        return out;
    }

  private:
    std::array<std::uint64_t, 4> state_;
};

// Every byte's two hex digits, so that a byte is written in one copy.
constexpr std::array<char, 512> hexPairs = [] {
    std::array<char, 512> out{};
    for (std::size_t b = 0; b < 256; ++b) {
        out[2 * b] = hexDigits[b >> 4];
        out[2 * b + 1] = hexDigits[b & 0xF];
    }
    return out;
}();

// 16 hex digits of 64 random bits at out.
void putRandomHex(char* out) {
    thread_local randomBits bits;
    const std::uint64_t v = bits.next();
    for (int i = 0; i < 8; ++i)
        std::memcpy(out + 2 * i, &hexPairs[2 * ((v >> (56 - 8 * i)) & 0xFF)], 2);
}

// Whether a field is named name; the length, compared first, settles most.
bool named(const http::header& h, std::string_view name) {
    return h.name.size() == name.size() && boost::beast::iequals(h.name, name);
}

bool visibleASCII(std::string_view s) {
    for (const char c : s)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

bool lowerHex(std::string_view s) {
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool allZeros(std::string_view s) {
    return s.find_first_not_of('0') == std::string_view::npos;
}

// version "-" trace-id "-" parent-id "-" flags, each in lower-case hex; a
// later version may follow with "-" and more, which is not read.
bool readsAsTraceparent(std::string_view v) {
    if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return false;
    const std::string_view version = v.substr(0, 2);
    if (!lowerHex(version) || version == "ff") return false;
    if (version == "00" ? v.size() != 55 : v.size() > 55 && v[55] != '-') return false;
    const std::string_view traceID = v.substr(3, 32);
    const std::string_view parentID = v.substr(36, 16);
    return lowerHex(traceID) && !allZeros(traceID) && lowerHex(parentID) && !allZeros(parentID) &&
           lowerHex(v.substr(53, 2));
}

bool keyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
           c == '/';
}

bool lowerLetter(char c) {
    return c >= 'a' && c <= 'z';
}

// A simple key (256 at most, from a letter), or tenant@system (241 and 14).
bool readsAsStateKey(std::string_view key) {
    const auto at = key.find('@');
    for (std::size_t i = 0; i < key.size(); ++i)
        if (i != at && !keyChar(key[i])) return false;
    if (at == std::string_view::npos)
        return !key.empty() && key.size() <= 256 && lowerLetter(key[0]);
    const std::string_view tenant = key.substr(0, at);
    const std::string_view system = key.substr(at + 1);
    return !tenant.empty() && tenant.size() <= 241 &&
           (lowerLetter(tenant[0]) || (tenant[0] >= '0' && tenant[0] <= '9')) && !system.empty() &&
           system.size() <= 14 && lowerLetter(system[0]);
}

// 1 to 256 printable ASCII characters but "," and "=", the last not a space.
bool readsAsStateValue(std::string_view value) {
    if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
    for (const char c : value)
        if (c < 0x20 || c > 0x7E || c == ',' || c == '=') return false;
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool readsAsTracestate(std::string_view state) {
    std::vector<std::string_view> keys;
    for (;;) {
        const auto comma = state.find(',');
        const std::string_view member = trimmed(state.substr(0, comma));
        if (!member.empty()) {
            const auto eq = member.find('=');
            if (eq == std::string_view::npos) return false;
            const std::string_view key = member.substr(0, eq);
            if (!readsAsStateKey(key) || !readsAsStateValue(member.substr(eq + 1))) return false;
            for (const std::string_view seen : keys)
                if (seen == key) return false;
            if (keys.size() == 32) return false;
            keys.push_back(key);
        }
        if (comma == std::string_view::npos) return true;
        state.remove_prefix(comma + 1);
    }
}

}  // namespace

std::string_view requestIDFor(const http::request& req, mintedRoom& room) {
    const std::string* given = nullptr;
    for (const auto& h : req.headers) {
        if (!named(h, requestIDHeader)) continue;
        if (given != nullptr) {  // two fields: neither is the id
            given = nullptr;
            break;
        }
        given = &h.value;
    }
    if (given != nullptr && !given->empty() && given->size() <= maxRequestIDBytes &&
        visibleASCII(*given))
        return *given;
    putRandomHex(room.data());
    putRandomHex(room.data() + 16);
    return {room.data(), room.size()};
}

std::optional<traceContext> continueTrace(const http::request& req) {
    // One pass for the common case, a request with no trace to continue.
    const std::string* parent = nullptr;
    bool twoParents = false;
    bool anyState = false;
    for (const auto& h : req.headers) {
        if (named(h, "traceparent")) {
            twoParents = parent != nullptr;
            if (twoParents) break;
            parent = &h.value;
        } else if (named(h, "tracestate")) {
            anyState = true;
        }
    }
    if (parent == nullptr || twoParents || !readsAsTraceparent(*parent)) return std::nullopt;
    const std::string_view given = *parent;
    traceContext trace;
    trace.traceparent.reserve(55);
    trace.traceparent += "00-";
    trace.traceparent += given.substr(3, 32);
    trace.traceparent.push_back('-');
    trace.traceparent.resize(trace.traceparent.size() + 16);
    putRandomHex(trace.traceparent.data() + trace.traceparent.size() - 16);
    trace.traceparent.push_back('-');
    trace.traceparent += given.substr(53, 2);
    if (!anyState) return trace;
    // Several fields are one list, joined in order.
    for (const auto& h : req.headers) {
        if (!named(h, "tracestate")) continue;
        if (!trace.tracestate.empty()) trace.tracestate.push_back(',');
        trace.tracestate += h.value;
    }
    if (!readsAsTracestate(trace.tracestate)) trace.tracestate.clear();
    return trace;
}

}  // namespace tavrin::query
