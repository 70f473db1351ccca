#include "http/client/hop.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>

namespace tavrin::http::outbound {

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
    failure.reset();
}

void endOfHead(hopState& hop, responseHead& formed) {
    if (formed.status >= 100 && formed.status < 200) return;
    hop.headComplete = true;
    const std::string* location = formed.findHeader("Location");
    hop.redirect =
        hop.follow && isRedirectStatus(formed.status) && location != nullptr && !location->empty();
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

bool sinkComplete(hopState& hop) {
    if (!hop.final || hop.stoppedBySink || !hop.sink.complete()) return false;
    hop.stoppedBySink = true;
    return true;
}

bool sendsBody(std::string_view method) {
    return method != "GET" && method != "HEAD";
}

}  // namespace tavrin::http::outbound
