#include "http/client/hop.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>

#include "text/text.hpp"

namespace tavrin::http::detail {

namespace {

bool isRedirectStatus(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body was decoded, so its coding and length no longer describe it.
void dropDecodedCoding(responseHead& head) {
    if (!isGzip(head)) return;
    std::erase_if(head.headers, [](const header& h) {
        return boost::beast::iequals(h.name, "Content-Encoding") ||
               boost::beast::iequals(h.name, "Content-Length");
    });
}

// Following a redirect reads its Location, so a redirect is kept whole.
void keepHead(hopState& hop, responseHead& formed) {
    if (hop.final && hop.keep == answerHead::statusOnly) {
        hop.head.status = formed.status;
        hop.head.headers.clear();
    } else if (&formed != &hop.head) {
        hop.head = formed;
    }
}

}  // namespace

void hopState::reset() {
    head = {};
    headComplete = redirect = final = stoppedBySink = false;
    failure.clear();
    next.clear();
}

bool isGzip(const responseHead& head) {
    const std::string* coding = head.findHeader("Content-Encoding");
    return coding != nullptr && boost::beast::iequals(*coding, "gzip");
}

void endOfHead(hopState& hop, responseHead& formed) {
    if (formed.status >= 100 && formed.status < 200) return;
    hop.headComplete = true;
    const std::string* location = formed.findHeader("Location");
    hop.redirect = isRedirectStatus(formed.status) && location != nullptr && !location->empty();
    if (!hop.redirect) {
        hop.final = true;
        dropDecodedCoding(formed);
        hop.sink.onHead(formed);
    }
    keepHead(hop, formed);
}

bool deliverBody(hopState& hop, std::string_view bytes) {
    // A redirect's body is not the answer.
    if (!hop.final || bytes.empty()) return true;
    if (!hop.sink.onBody(bytes)) {
        hop.stoppedBySink = true;
        return false;
    }
    return true;
}

std::chrono::seconds idleReuseBound(std::string_view keepAlive) {
    constexpr std::chrono::seconds unhinted{4};
    std::string_view rest = keepAlive;
    while (!rest.empty()) {
        const std::size_t end = rest.find(',');
        std::string_view param = text::trimSpace(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos ||
            !boost::beast::iequals(text::trimSpace(param.substr(0, eq)), "timeout")) {
            continue;
        }
        std::string_view value = text::trimSpace(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (value.empty() || value.size() > 9) return unhinted;
        long seconds = 0;
        for (const char c : value) {
            if (c < '0' || c > '9') return unhinted;
            seconds = seconds * 10 + (c - '0');
        }
        return std::chrono::seconds(seconds > 1 ? seconds - 1 : 0);
    }
    return unhinted;
}

bool sendsBody(std::string_view method) {
    return method != "GET" && method != "HEAD";
}

}  // namespace tavrin::http::detail
