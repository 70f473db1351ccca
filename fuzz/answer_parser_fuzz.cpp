// The client's answer codec: the bytes of an exchange's answer, fed cut at
// random points (what the parser does not take given again with the next
// piece, as the transport does), give the same heads, body, end and fault
// as the same bytes fed whole; nothing it hands on passes its bounds.
//
// Input layout: a control byte (bit 0 a HEAD request, bit 1 the peer closes
// after the bytes, bits 2-4 a point at which the receiver stops), the number
// k of cut sizes, k size bytes, then the answer's bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "http/client/answer_parser.hpp"

namespace {

using namespace tavrin::http;
using namespace tavrin::http::outbound;

constexpr std::size_t inflateBound = 1 << 16;

struct recorder final : answerEvents {
    std::string heads;  // status and fields of each head, flattened
    std::string body;
    std::size_t stopAfter = SIZE_MAX;
    bool headAfterBody = false;

    bool onHead(responseHead& formed) override {
        if (!body.empty()) headAfterBody = true;
        heads += std::to_string(formed.status) + "\n";
        for (const header& h : formed.headers)
            heads.append(h.name).append(":").append(h.value).append("\n");
        return formed.status >= 200;
    }
    // Stopping takes effect at the byte it was asked for, however the body came.
    bool onBody(std::string_view bytes) override {
        FUZZ_CHECK(!bytes.empty());
        body.append(bytes);
        if (body.size() <= stopAfter) return true;
        body.resize(stopAfter + 1);
        return false;
    }
};

struct outcome {
    recorder events;
    bool finished = false;
    answerFault fault = answerFault::none;
    bool keepAlive = false;
    std::string after;

    bool operator==(const outcome& o) const {
        return events.heads == o.events.heads && events.body == o.events.body &&
               finished == o.finished && fault == o.fault && keepAlive == o.keepAlive &&
               after == o.after;
    }
};

outcome feed(std::string_view bytes, const std::vector<std::size_t>& sizes, bool headRequest,
             bool closes, std::size_t stopAfter) {
    outcome out;
    out.events.stopAfter = stopAfter;
    responseHead formed;
    gzipInflater inflater;
    std::array<char, 512> room{};
    answerParser parser(out.events, formed, inflater, room, headRequest, inflateBound);
    std::string held;
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        const std::size_t n =
            sizes.empty() ? bytes.size() : std::min(bytes.size() - at, sizes[i % sizes.size()]);
        held.append(bytes.substr(at, n));
        at += n;
        if (parser.finished()) continue;
        const std::size_t taken = parser.put(held.data(), held.size());
        FUZZ_CHECK(taken <= held.size());
        held.erase(0, taken);
    }
    if (!parser.finished() && closes) parser.putEOF();
    out.finished = parser.finished();
    out.fault = parser.fault();
    if (out.finished && out.fault == answerFault::none) {
        out.keepAlive = parser.keepAlive();
        out.after = held;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t control = data[0];
    const std::size_t k = data[1] % 16;
    if (size < 2 + k) return 0;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < k; ++i)
        sizes.push_back(1 + data[2 + i]);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2 + k), size - 2 - k);
    const bool headRequest = (control & 1) != 0;
    const bool closes = (control & 2) != 0;
    const std::size_t stopAfter = ((control >> 2) & 7) == 7 ? 3 : SIZE_MAX;

    const outcome whole = feed(bytes, {}, headRequest, closes, stopAfter);
    FUZZ_CHECK(!whole.events.headAfterBody);
    FUZZ_CHECK(whole.events.body.size() <= inflateBound + bytes.size());
    if (!sizes.empty()) {
        const outcome cut = feed(bytes, sizes, headRequest, closes, stopAfter);
        FUZZ_CHECK(cut == whole);
    }
    return 0;
}
