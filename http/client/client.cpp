// One exchange is a series of hops. A hop to a plain-HTTP URL reached
// directly is spoken by the client itself on the loop's connection pool;
// every other hop (https, or through a proxy) is a curl transfer on the
// loop's multi handle. Redirects are followed here, above both, so that the
// method, body and header rules and the error texts are our own, and a
// redirect may move the exchange from one transport to the other.
#include "http/client/client.hpp"

#include <curl/curl.h>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client/curl_hop.hpp"
#include "http/client/curl_loop.hpp"
#include "http/client/errors.hpp"
#include "http/client/hop.hpp"
#include "http/client/plain_hop.hpp"
#include "http/client/proxy.hpp"
#include "http/client/url.hpp"
#include "http/client/url_redaction.hpp"

namespace tavrin::http {

namespace {

namespace asio = boost::asio;
using outbound::curlLoop;
using outbound::pooledEasy;

// The tenth redirect fails the exchange.
constexpr int maxRedirects = 10;

using outbound::hopState;

// 301, 302 and 303 turn the request into a body-less GET (HEAD stays HEAD);
// 307 and 308 repeat it as it was.
void redirectRequest(clientRequest& req, unsigned status, std::string target) {
    req.url = std::move(target);
    if (status == 307 || status == 308) return;
    if (outbound::sendsBody(req.method)) req.method = "GET";
    req.body.clear();
    // The shared headers become the request's own, to drop one of them.
    req.headers.insert(req.headers.begin(), req.sharedHeaders.begin(), req.sharedHeaders.end());
    req.sharedHeaders = {};
    std::erase_if(req.headers,
                  [](const header& h) { return boost::beast::iequals(h.name, "Content-Type"); });
}

// Location resolved against the URL it answered, without its fragment;
// empty when either does not parse or they do not resolve.
std::string redirectTarget(std::string_view url, const std::string& location) {
    const auto base = parseURL(url);
    const auto ref = parseURLReference(location);
    if (!base || !ref) return {};
    boost::urls::url next;
    if (!boost::urls::resolve(*base, *ref, next)) return {};
    next.remove_fragment();
    return std::string(next.buffer());
}

// Scheme, host (in any case) and port, the default one filled in.
bool sameOrigin(const outbound::targetURL& a, const outbound::targetURL& b) {
    return a.https == b.https && boost::beast::iequals(a.host, b.host) && a.port == b.port;
}

// Where a hop goes: the checked URL, the proxy chosen for it, and for a
// plain-HTTP URL reached directly, what the client's own transport needs.
struct hopTarget : outbound::curlTarget {
    std::optional<outbound::plainTarget> plain;
};

// All of it depends only on the URL (the proxy variables are read once),
// and the gateway sends every exchange to one URL, so each thread keeps the
// last; an exchange holds its own reference while another replaces it.
using sharedTarget = std::shared_ptr<const hopTarget>;

base::result<sharedTarget> hopTargetFor(std::string_view op, const std::string& url) {
    struct cachedTarget {
        std::string url;
        sharedTarget target;
    };
    thread_local cachedTarget last;
    if (last.target && last.url == url) return last.target;
    auto checked = outbound::checkTarget(op, url);
    if (!checked) return std::unexpected(std::move(checked.error()));
    hopTarget target{{std::move(*checked), selectProxy(proxyEnvironment::fromProcess(), url), {}},
                     {}};
    target.origin =
        (target.url.https ? "https://" : "http://") + target.url.host + ":" + target.url.port;
    if (!target.url.https && target.proxy.empty()) target.plain = outbound::plainTargetOf(url);
    last = cachedTarget{url, std::make_shared<const hopTarget>(std::move(target))};
    return last.target;
}

// The answer of a hop whose head was final; built here rather than in send,
// whose frame would keep it for every exchange.
clientResponse finalAnswer(hopState& hop, const std::string& op, const std::string& url) {
    clientResponse res;
    res.head = std::move(hop.head);
    if (hop.stoppedBySink) {
        res.stoppedBySink = true;
    } else if (hop.failure) {
        res.bodyError = outbound::failure(op, url, std::move(*hop.failure));
    }
    return res;
}

}  // namespace

base::result<void> initClient() {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return std::unexpected(outbound::curlError(code));
    return {};
}

asio::awaitable<base::result<clientResponse>> send(clientRequest req, bodySink& sink) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + req.limit;
    // Errors name the method of the request as the caller made it.
    const std::string op = outbound::errorOp(req.method);
    auto target = hopTargetFor(op, req.url);
    if (!target) co_return std::unexpected(std::move(target.error()));

    const auto executor = co_await asio::this_coro::executor;
    curlLoop* loop = curlLoop::of(executor);
    outbound::plainPool* pool = outbound::plainPool::of(executor);
    if (loop == nullptr || pool == nullptr) {
        co_return std::unexpected(outbound::failure(
            op, req.url,
            base::error(base::errorKind::system, "send needs an io_context executor")));
    }
    std::optional<pooledEasy> easy;

    hopState hop(sink, req.keep, req.followRedirects);
    for (int redirects = 0;;) {
        const clock::time_point now = clock::now();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (left.count() <= 0) {
            co_return std::unexpected(
                outbound::failure(op, req.url, outbound::headersTimeoutCause()));
        }
        hop.reset();
        const hopTarget& to = **target;
        if (to.plain) {
            co_await outbound::plainHop(*pool, req, *to.plain, now, deadline, hop);
        } else {
            co_await outbound::curlHop(*loop, easy, req, to, left, hop);
        }

        if (hop.final) co_return finalAnswer(hop, op, req.url);
        if (hop.failure || !hop.redirect) {
            co_return std::unexpected(outbound::failure(
                op, req.url, hop.failure ? std::move(*hop.failure) : outbound::eofCause()));
        }
        const std::string& location = *hop.head.findHeader("Location");
        std::string resolved = redirectTarget(req.url, location);
        if (resolved.empty()) {
            co_return std::unexpected(outbound::failure(
                op, req.url,
                base::error(base::errorKind::protocol,
                            "failed to parse Location header \"" + redactedURL(location) + "\"")));
        }
        if (req.redirectRule != nullptr) {
            if (auto refused = req.redirectRule(resolved); !refused) {
                co_return std::unexpected(
                    outbound::failure(op, req.url, std::move(refused.error())));
            }
        }
        if (++redirects == maxRedirects) {
            co_return std::unexpected(outbound::failure(
                op, resolved,
                base::error(base::errorKind::protocol, "stopped after 10 redirects")));
        }
        redirectRequest(req, hop.head.status, std::move(resolved));
        auto next = hopTargetFor(op, req.url);
        if (!next) co_return std::unexpected(std::move(next.error()));
        if (!sameOrigin((*target)->url, (*next)->url)) req.authorization.clear();
        target = std::move(next);
    }
}

}  // namespace tavrin::http
