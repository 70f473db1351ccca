#include "http/client/curl_hop.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <span>
#include <string_view>

#include "http/client/environment.hpp"
#include "text/text.hpp"

namespace tavrin::http::outbound {

namespace {

namespace asio = boost::asio;

// "HTTP/1.1 200 OK" and "HTTP/2 200": the three digits after the first space.
unsigned parseStatus(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    unsigned status = 0;
    for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + static_cast<unsigned>(c - '0');
    }
    return status;
}

// What curl's callbacks keep beside the hop: how much head they have seen,
// interim heads included, against the bound every transport keeps, and the
// answers the client's own transport refuses, refused here too.
struct curlHead {
    hopState* hop = nullptr;
    std::size_t bytes = 0;
    bool tooLarge = false;
    bool codingSeen = false;                  // a Transfer-Encoding field, of the head being read
    std::optional<base::error> refusal = {};  // why the answer was refused, once it was
    // How many more inflated body bytes a gzip answer may hand on.
    std::optional<std::size_t> inflatedLeft = {};
    std::size_t maxInflated = 0;
    // How long the connection may idle, from the last non-interim head's Keep-Alive.
    std::chrono::seconds idleFor = outbound::idleReuseBound({});
};

// A status curl reads but the client's own transport refuses; the rest of
// what it refuses (below 100, not three digits) curl refuses alike.
std::optional<base::error> refusedStatus(unsigned status) {
    if (status == 101) return outbound::switchingProtocolsCause();
    if (status > 599) return outbound::badStatusCause();
    return std::nullopt;
}

// Only chunked is decoded, once; curl would decode gzip too, or pass the
// body on still coded.
bool refusedCoding(curlHead& seen, std::string_view name, std::string_view value) {
    if (!boost::beast::iequals(name, "Transfer-Encoding")) return false;
    if (seen.codingSeen || !boost::beast::iequals(value, "chunked")) {
        seen.refusal = outbound::transferCodingCause(
            seen.codingSeen ? "chunked, " + std::string(value) : std::string(value));
        return true;
    }
    seen.codingSeen = true;
    return false;
}

// Curl passes every head line, status lines of interim and redirect answers
// and trailers included. Nothing may unwind into curl: a line that cannot be
// kept (no memory) fails the transfer.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) noexcept try {
    auto& seen = *static_cast<curlHead*>(user);
    auto& hop = *seen.hop;
    const std::size_t n = size * count;
    if (hop.headComplete) return n;
    seen.bytes += n;
    if (seen.bytes > outbound::maxAnswerHeadBytes) {
        seen.tooLarge = true;
        return 0;
    }
    const std::string_view raw(data, n);
    if (raw.starts_with("HTTP/")) {
        hop.head = {};
        hop.head.status = parseStatus(raw);
        seen.codingSeen = false;
        seen.refusal = refusedStatus(hop.head.status);
        return seen.refusal ? 0 : n;
    }
    const std::string_view line = text::trimSpace(raw);
    if (line.empty()) {
        if (hop.head.status >= 200) {
            const std::string* keepAlive = hop.head.findHeader("Keep-Alive");
            seen.idleFor = outbound::idleReuseBound(keepAlive != nullptr ? *keepAlive : "");
            if (outbound::isGzip(hop.head)) seen.inflatedLeft = seen.maxInflated;
        }
        outbound::endOfHead(hop, hop.head);
        return n;
    }
    auto& headers = hop.head.headers;
    if ((raw[0] == ' ' || raw[0] == '\t') && !headers.empty()) {
        headers.back().value.append(" ").append(line);
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    const std::string_view name = text::trimSpace(line.substr(0, colon));
    const std::string_view value = text::trimSpace(line.substr(colon + 1));
    if (refusedCoding(seen, name, value)) return 0;
    headers.push_back({std::string(name), std::string(value)});
    return n;
} catch (...) {
    return 0;
}

// The request's body, handed to curl as it asks for it rather than as
// CURLOPT_POSTFIELDS: curl re-sends a request whose reused connection died
// before any answer byte, and a body it cannot rewind stops that, so a
// request once written is never sent again.
struct bodySource {
    std::string_view rest;
};

std::size_t onBodyRead(char* out, std::size_t size, std::size_t count, void* user) noexcept {
    auto& source = *static_cast<bodySource*>(user);
    const std::size_t n = std::min(size * count, source.rest.size());
    std::copy_n(source.rest.data(), n, out);
    source.rest.remove_prefix(n);
    return n;
}

int refuseRewind(void*, curl_off_t, int) noexcept {
    return CURL_SEEKFUNC_FAIL;
}

// Curl inflates a gzip body itself; past the bound, as on the client's own
// transport, the bytes up to it are handed on and the body fails.
std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* user) noexcept try {
    auto& seen = *static_cast<curlHead*>(user);
    auto& hop = *seen.hop;
    const std::size_t n = size * count;
    if (seen.inflatedLeft && n > *seen.inflatedLeft) {
        if (outbound::deliverBody(hop, std::string_view(data, *seen.inflatedLeft))) {
            seen.refusal = outbound::inflatedTooLargeCause(seen.maxInflated);
        }
        return 0;
    }
    if (seen.inflatedLeft) *seen.inflatedLeft -= n;
    if (!outbound::deliverBody(hop, std::string_view(data, n))) return 0;
    // An answer complete before its body's end closes the transfer.
    return outbound::sinkComplete(hop) ? 0 : n;
} catch (...) {
    return 0;
}

class headerList {
  public:
    headerList() = default;
    headerList(const headerList&) = delete;
    headerList& operator=(const headerList&) = delete;
    ~headerList() { curl_slist_free_all(list_); }

    bool append(const std::string& line) {
        curl_slist* grown = curl_slist_append(list_, line.c_str());
        if (grown == nullptr) return false;
        list_ = grown;
        return true;
    }
    curl_slist* get() const { return list_; }

  private:
    curl_slist* list_ = nullptr;
};

bool hasHeader(std::span<const header> headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [name](const header& h) { return boost::beast::iequals(h.name, name); });
}

// The request's headers in order. Curl's own Accept and Content-Type
// defaults are turned off so that only the caller's go out, and "Expect:"
// keeps curl from waiting for a 100 Continue.
bool buildHeaders(const clientRequest& req, headerList& out) {
    const std::span<const header> lists[] = {req.sharedHeaders, req.headers};
    for (const std::span<const header> list : lists) {
        for (const header& h : list) {
            // Curl sends "Name;" as a header with an empty value; "Name:" would remove it.
            if (!out.append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return false;
        }
    }
    for (const heldHeader& h : req.heldHeaders) {
        std::string line(h.name);
        if (!out.append(line.append(h.value.empty() ? ";" : ": ").append(h.value))) return false;
    }
    // Curl then leaves out the one it makes from the URL's user information.
    if (!req.authorization.empty() && !out.append("Authorization: " + req.authorization)) {
        return false;
    }
    for (const char* name : {"Accept", "Content-Type"}) {
        const bool given = hasHeader(lists[0], name) || hasHeader(lists[1], name);
        if (!given && !out.append(std::string(name) + ":")) return false;
    }
    return out.append("Expect:");
}

// Every option a hop uses is set on every hop, so a pooled handle needs no
// reset between exchanges and nothing a previous exchange set carries over.
// A connection is reused only within the idle bound last heard for where it
// goes (idleReuseBound); curl counts whole seconds and reads 0 as no bound.
void configureHop(CURL* easy, const clientRequest& req, bool https, const std::string& proxy,
                  long timeoutMS, std::chrono::seconds idleFor, const headerList& headers,
                  curlHead& seen, bodySource& body, char* detail) {
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, outbound::userAgent);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     https ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMS);
    const long unpooled = idleFor.count() <= 1 ? 1L : 0L;
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, unpooled);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, unpooled);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                     idleFor.count() <= 1 ? 1L : static_cast<long>(idleFor.count() - 1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The process's choice never changes, so a pooled handle already holds
    // the same setting and one left at curl's default needs none.
    const outbound::trustedCAs& cas = outbound::trustedCAs::fromProcess();
    if (!cas.file.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, cas.file.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, cas.file.c_str());
    }
    if (!cas.dir.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAPATH, cas.dir.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, cas.dir.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &seen);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBodyBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &seen);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    const bool standard = req.method == "GET" || req.method == "HEAD" || req.method == "POST";
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, standard ? nullptr : req.method.c_str());
    if (!outbound::sendsBody(req.method)) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_NOBODY, req.method == "HEAD" ? 1L : 0L);
    } else {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.body.size()));
    }
    body.rest = outbound::sendsBody(req.method) ? std::string_view(req.body) : std::string_view();
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &onBodyRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &body);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &refuseRewind);
}

}  // namespace

asio::awaitable<void> curlHop(curlLoop& loop, std::optional<pooledEasy>& easy,
                              const clientRequest& req, const curlTarget& target,
                              std::chrono::milliseconds left, hopState& hop) {
    if (!easy) easy.emplace(loop);
    if (easy->get() == nullptr) {
        hop.failure = outbound::outOfMemoryCause();
        co_return;
    }
    headerList headers;
    if (!buildHeaders(req, headers)) {
        hop.failure = outbound::outOfMemoryCause();
        co_return;
    }
    char detail[CURL_ERROR_SIZE] = {};
    curlHead seen{&hop};
    seen.maxInflated = req.maxInflatedBytes;
    bodySource body;
    // Connections are pooled by where they lead: the proxy, else the origin.
    const std::string& to = target.proxy.empty() ? target.origin : target.proxy;
    CURL* const handle = easy->get();
    configureHop(handle, req, target.url.https, target.proxy, static_cast<long>(left.count()),
                 loop.idleBound(to), headers, seen, body, detail);
    const curlLoop::transferEnd end = co_await loop.perform(handle);
    // A resend refused ends the transfer where a body that cannot rewind does.
    const CURLcode code = end.resendRefused ? CURLE_SEND_FAIL_REWIND : end.code;
    if (hop.headComplete) loop.setIdleBound(to, seen.idleFor);
    if (seen.refusal) {
        hop.failure = std::move(seen.refusal);
        co_return;
    }
    if (hop.final) {
        if (!hop.stoppedBySink && code != CURLE_OK) hop.failure = outbound::bodyCause(code, detail);
        co_return;
    }
    // Curl refuses a head line longer than its own bound, above ours, as
    // running out of memory before handing it over.
    if (seen.tooLarge || (code == CURLE_OUT_OF_MEMORY && !hop.headComplete)) {
        hop.failure = outbound::headTooLargeCause();
        co_return;
    }
    if (code != CURLE_OK || !hop.redirect) {
        hop.failure = outbound::transportCause(code, easy->get(), target.url, target.proxy, detail,
                                               end.socketErrno);
    }
}

}  // namespace tavrin::http::outbound
