// One exchange is a series of hops, each a curl transfer on the loop's multi
// handle; redirects are followed here rather than by curl so that the method,
// body and header rules and the error texts are our own.
#include "http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>

#include "http/client_environment.hpp"
#include "http/client_errors.hpp"
#include "http/client_loop.hpp"
#include "http/client_text.hpp"
#include "http/url_redaction.hpp"

namespace tavrin::http {

namespace {

namespace asio = boost::asio;
using detail::curlLoop;

// The tenth redirect fails the exchange.
constexpr int maxRedirects = 10;

bool isRedirectStatus(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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

// What curl reports during one hop.
struct hopState {
    explicit hopState(bodySink& s) : sink(s) {}

    bodySink& sink;
    responseHead head;
    bool headComplete = false;  // a non-interim head has ended
    bool redirect = false;      // that head asks to be redirected
    bool final = false;         // that head went to the sink
    bool stoppedBySink = false;
    std::size_t headBytes = 0;  // of the heads so far, interim ones included
    bool headTooLarge = false;
    char detail[CURL_ERROR_SIZE] = {};

    void reset() {
        head = {};
        headComplete = redirect = final = stoppedBySink = headTooLarge = false;
        headBytes = 0;
        detail[0] = '\0';
    }
};

// The body was decoded, so its coding and length no longer describe it.
void dropDecodedCoding(responseHead& head) {
    const std::string* coding = head.findHeader("Content-Encoding");
    if (coding == nullptr || !boost::beast::iequals(*coding, "gzip")) return;
    std::erase_if(head.headers, [](const header& h) {
        return boost::beast::iequals(h.name, "Content-Encoding") ||
               boost::beast::iequals(h.name, "Content-Length");
    });
}

void endOfHead(hopState& hop) {
    // An interim 1xx answer: the real head follows.
    if (hop.head.status >= 100 && hop.head.status < 200) return;
    hop.headComplete = true;
    const std::string* location = hop.head.findHeader("Location");
    hop.redirect = isRedirectStatus(hop.head.status) && location != nullptr && !location->empty();
    if (hop.redirect) return;
    hop.final = true;
    dropDecodedCoding(hop.head);
    hop.sink.onHead(hop.head);
}

// Curl passes every head line, status lines of interim and redirect answers
// and trailers included. Nothing may unwind into curl: a line that cannot be
// kept (no memory) fails the transfer.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) noexcept try {
    auto& hop = *static_cast<hopState*>(user);
    const std::size_t n = size * count;
    if (hop.headComplete) return n;
    hop.headBytes += n;
    if (hop.headBytes > detail::maxAnswerHeadBytes) {
        hop.headTooLarge = true;
        return 0;
    }
    const std::string_view raw(data, n);
    if (raw.starts_with("HTTP/")) {
        hop.head = {};
        hop.head.status = parseStatus(raw);
        return n;
    }
    const std::string_view line = detail::trimSpace(raw);
    if (line.empty()) {
        endOfHead(hop);
        return n;
    }
    auto& headers = hop.head.headers;
    if ((raw[0] == ' ' || raw[0] == '\t') && !headers.empty()) {
        headers.back().value.append(" ").append(line);
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    headers.push_back({std::string(detail::trimSpace(line.substr(0, colon))),
                       std::string(detail::trimSpace(line.substr(colon + 1)))});
    return n;
} catch (...) {
    return 0;
}

std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* user) noexcept try {
    auto& hop = *static_cast<hopState*>(user);
    const std::size_t n = size * count;
    // A redirect's body is not the answer.
    if (!hop.final || n == 0) return n;
    if (!hop.sink.onBody(std::string_view(data, n))) {
        hop.stoppedBySink = true;
        return 0;
    }
    return n;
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

bool hasHeader(const std::vector<header>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [name](const header& h) { return boost::beast::iequals(h.name, name); });
}

// The request's headers in order. Curl's own Accept and Content-Type
// defaults are turned off so that only the caller's go out, and "Expect:"
// keeps curl from waiting for a 100 Continue.
bool buildHeaders(const std::vector<header>& headers, headerList& out) {
    for (const header& h : headers) {
        // Curl sends "Name;" as a header with an empty value; "Name:" would remove it.
        if (!out.append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return false;
    }
    for (const char* name : {"Accept", "Content-Type"}) {
        if (!hasHeader(headers, name) && !out.append(std::string(name) + ":")) return false;
    }
    return out.append("Expect:");
}

// Every option a hop uses is set on every hop, so a pooled handle needs no
// reset between exchanges and nothing a previous exchange set carries over.
void configureHop(CURL* easy, const clientRequest& req, bool https, const std::string& proxy,
                  long timeoutMS, const headerList& headers, hopState& hop) {
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "tavrin/2.0");
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     https ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMS);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The process's choice never changes, so a pooled handle already holds
    // the same setting and one left at curl's default needs none.
    const detail::trustedCAs& cas = detail::trustedCAs::fromProcess();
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
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBodyBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.detail);
    const bool standard = req.method == "GET" || req.method == "HEAD" || req.method == "POST";
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, standard ? nullptr : req.method.c_str());
    if (req.method == "GET" || req.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_NOBODY, req.method == "HEAD" ? 1L : 0L);
    } else {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    }
}

// 301, 302 and 303 turn the request into a body-less GET (HEAD stays HEAD);
// 307 and 308 repeat it as it was.
void redirectRequest(clientRequest& req, unsigned status, std::string target) {
    req.url = std::move(target);
    if (status == 307 || status == 308) return;
    if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
    req.body.clear();
    std::erase_if(req.headers,
                  [](const header& h) { return boost::beast::iequals(h.name, "Content-Type"); });
}

class pooledEasy {
  public:
    explicit pooledEasy(curlLoop& loop) : loop_(loop), easy_(loop.acquire()) {}
    pooledEasy(const pooledEasy&) = delete;
    pooledEasy& operator=(const pooledEasy&) = delete;
    ~pooledEasy() {
        if (easy_ != nullptr) loop_.release(easy_);
    }
    CURL* get() const { return easy_; }

  private:
    curlLoop& loop_;
    CURL* easy_;
};

// Where a hop goes: the checked URL and the proxy chosen for it.
struct hopTarget {
    detail::targetURL url;
    std::string proxy;
};

// Both depend only on the URL (the proxy variables are read once), and the
// gateway sends every exchange to one URL, so each thread keeps the last.
base::result<hopTarget> hopTargetFor(std::string_view op, const std::string& url) {
    struct cachedTarget {
        std::string url;
        hopTarget target;
    };
    thread_local cachedTarget last;
    if (!last.url.empty() && last.url == url) return last.target;
    auto checked = detail::checkTarget(op, url);
    if (!checked) return std::unexpected(std::move(checked.error()));
    hopTarget target{std::move(*checked), selectProxy(proxyEnvironment::fromProcess(), url)};
    last = cachedTarget{url, target};
    return target;
}

}  // namespace

const std::string* responseHead::findHeader(std::string_view name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (boost::beast::iequals(it->name, name)) return &it->value;
    }
    return nullptr;
}

base::result<void> initClient() {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return std::unexpected(base::error(curl_easy_strerror(code)));
    return {};
}

asio::awaitable<base::result<clientResponse>> send(clientRequest req, bodySink& sink) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + req.limit;
    // Errors name the method of the request as the caller made it.
    const std::string op = detail::errorOp(req.method);
    auto target = hopTargetFor(op, req.url);
    if (!target) co_return std::unexpected(std::move(target.error()));

    curlLoop* loop = curlLoop::of(co_await asio::this_coro::executor);
    if (loop == nullptr) {
        co_return std::unexpected(
            detail::failure(op, req.url, "send needs an io_context executor"));
    }
    const pooledEasy easy(*loop);
    if (easy.get() == nullptr)
        co_return std::unexpected(detail::failure(op, req.url, "out of memory"));

    hopState hop(sink);
    for (int redirects = 0;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            co_return std::unexpected(
                detail::failure(op, req.url,
                                detail::transportCause(CURLE_OPERATION_TIMEDOUT, easy.get(),
                                                       target->url, {}, {}, 0)));
        }
        const std::string& proxy = target->proxy;
        headerList headers;
        if (!buildHeaders(req.headers, headers)) {
            co_return std::unexpected(detail::failure(op, req.url, "out of memory"));
        }
        hop.reset();
        configureHop(easy.get(), req, target->url.https, proxy, static_cast<long>(left.count()),
                     headers, hop);
        const curlLoop::transferEnd end = co_await loop->perform(easy.get());
        const CURLcode code = end.code;

        if (hop.final) {
            clientResponse res;
            res.head = std::move(hop.head);
            if (hop.stoppedBySink) {
                res.stoppedBySink = true;
            } else if (code != CURLE_OK) {
                res.bodyError = detail::failure(op, req.url, detail::bodyCause(code, hop.detail));
            }
            co_return res;
        }
        // Curl refuses a head line longer than its own bound, above ours,
        // as running out of memory before handing it over.
        if (hop.headTooLarge || (code == CURLE_OUT_OF_MEMORY && !hop.headComplete)) {
            co_return std::unexpected(detail::failure(op, req.url, detail::headTooLargeCause()));
        }
        if (code != CURLE_OK || !hop.redirect) {
            co_return std::unexpected(
                detail::failure(op, req.url,
                                detail::transportCause(code, easy.get(), target->url, proxy,
                                                       hop.detail, end.socketErrno)));
        }

        char* next = nullptr;
        curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &next);
        if (next == nullptr) {
            co_return std::unexpected(
                detail::failure(op, req.url,
                                "failed to parse Location header \"" +
                                    redactedURL(*hop.head.findHeader("Location")) + "\""));
        }
        if (++redirects == maxRedirects) {
            co_return std::unexpected(detail::failure(op, next, "stopped after 10 redirects"));
        }
        redirectRequest(req, hop.head.status, next);
        target = hopTargetFor(op, req.url);
        if (!target) co_return std::unexpected(std::move(target.error()));
    }
}

}  // namespace tavrin::http
