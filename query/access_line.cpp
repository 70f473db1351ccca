#include "query/access_line.hpp"

#include <array>
#include <string>

#include "logging/deferred.hpp"

namespace tavrin::query {

namespace {

void appendDecimal(std::string& out, unsigned v) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        out.push_back(digits[--n]);
}

// As the peer dialled it: an IPv4 caller of a dual-stack listener without
// its ::ffff: prefix, an IPv6 one in brackets. IPv4, the common case, is
// written by hand: the library's text goes through inet_ntop.
std::string remoteText(const boost::asio::ip::tcp::endpoint& remote) {
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    std::string out;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) out.push_back('.');
            appendDecimal(out, bytes[i]);
        }
    } else {
        out = "[" + address.to_string() + "]";
    }
    out.push_back(':');
    appendDecimal(out, remote.port());
    return out;
}

}  // namespace

void logAccess(const http::request& req, const http::response& res, const accessFacts& facts,
               const std::optional<traceContext>& trace) {
    const std::string status = std::to_string(res.status);
    const std::string bytes = std::to_string(res.body.size());
    const std::string ms = std::to_string(facts.elapsedMS);
    const std::string remote = remoteText(req.remote);
    std::array<logging::attr, 10> attrs;
    std::size_t n = 0;
    attrs[n++] = {"method", req.method};
    attrs[n++] = {"path", req.path};
    attrs[n++] = {"status", status};
    attrs[n++] = {"bytes", bytes};
    attrs[n++] = {"ms", ms};
    if (!facts.tool.view().empty()) attrs[n++] = {"tool", facts.tool.view()};
    if (!facts.outcome.empty()) attrs[n++] = {"outcome", facts.outcome};
    attrs[n++] = {"id", facts.requestID};
    attrs[n++] = {"remote", remote};
    if (trace) attrs[n++] = {"traceparent", trace->traceparent};
    logging::logDeferred(logging::level::info, "tavrin: request", std::span(attrs.data(), n));
}

void logAnswered(const http::answered& a) {
    const std::string status = std::to_string(a.status);
    const std::string bytes = std::to_string(a.bytes);
    const std::string ms = std::to_string(a.elapsed.count());
    const std::string remote = remoteText(*a.remote);
    std::array<logging::attr, 6> attrs;
    std::size_t n = 0;
    if (!a.method.empty()) {
        attrs[n++] = {"method", a.method};
        attrs[n++] = {"path", a.path};
    }
    attrs[n++] = {"status", status};
    attrs[n++] = {"bytes", bytes};
    attrs[n++] = {"ms", ms};
    attrs[n++] = {"remote", remote};
    logging::logDeferred(logging::level::info, "tavrin: request", std::span(attrs.data(), n));
}

}  // namespace tavrin::query
