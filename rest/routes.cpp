#include "rest/routes.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "query/request.hpp"
#include "rest/catalog.hpp"
#include "rest/docs_page.hpp"
#include "text/text.hpp"

namespace tavrin::rest {

namespace {

using clock = std::chrono::steady_clock;

// This loop's catalog, and whether a listing for it is on its way.
struct loopCatalog {
    std::shared_ptr<const catalog> current;
    bool refreshing = false;
};
thread_local loopCatalog here;

// Whether the loop's catalog is to be listed again before it serves a
// request, which names the tool wanted ("" for the whole document).
bool stale(const catalog* current, std::string_view wanted, clock::time_point now) {
    if (current == nullptr || !query::listingCurrent(current->listing, now)) return true;
    return !wanted.empty() && current->find(wanted) == nullptr;
}

// The loop's catalog, listed again first when it is stale; while another
// request of the loop lists, the one there is used.
boost::asio::awaitable<base::result<std::shared_ptr<const catalog>>> currentCatalog(
    const query::queryBinding& binding, std::string wanted) {
    std::shared_ptr<const catalog> current = here.current;
    if (!stale(current.get(), wanted, clock::now()) || (here.refreshing && current))
        co_return current;
    here.refreshing = true;
    auto listed = co_await query::listTools(*binding.client);
    here.refreshing = false;
    if (!listed) {
        if (current) co_return current;
        co_return std::unexpected(std::move(listed.error()));
    }
    const std::string handshake = binding.client->handshakeResult();
    here.current =
        buildCatalog(std::move(*listed), handshake, documentSettings{binding.apiToken != nullptr});
    co_return here.current;
}

void refuseMethod(http::response& res, std::string_view allowed) {
    http::writeError(res, "method not allowed", 405);
    res.setHeader("Allow", allowed);
}

void listingFailed(http::response& res, const base::error& failure) {
    http::writeError(res, "tools not listed: " + failure.message(), 502);
}

// Whether an If-None-Match value names tag: "*", or one of its entities,
// weak or strong.
bool names(std::string_view ifNoneMatch, std::string_view tag) {
    while (!ifNoneMatch.empty()) {
        const std::size_t comma = ifNoneMatch.find(',');
        std::string_view item = text::trimSpace(ifNoneMatch.substr(0, comma));
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == "*" || item == tag) return true;
        if (comma == std::string_view::npos) break;
        ifNoneMatch.remove_prefix(comma + 1);
    }
    return false;
}

boost::asio::awaitable<void> serveDocument(const http::request& req, http::response& res,
                                           const query::queryBinding& binding) {
    if (req.method != "GET" && req.method != "HEAD") {
        refuseMethod(res, "GET, HEAD");
        co_return;
    }
    std::string anyTool;  // the whole document is wanted
    auto found = co_await currentCatalog(binding, std::move(anyTool));
    if (!found) {
        listingFailed(res, found.error());
        co_return;
    }
    const catalog& c = **found;
    res.setHeader("ETag", c.etag);
    res.setHeader("Cache-Control", "no-cache");
    if (const std::string* tags = req.findHeader("If-None-Match"); tags && names(*tags, c.etag)) {
        res.status = 304;
        co_return;
    }
    res.status = 200;
    res.setHeader("Content-Type", "application/json");
    res.body = c.document;
}

boost::asio::awaitable<void> serveCall(const http::request& req, http::response& res,
                                       const query::queryBinding& binding) {
    if (req.method != "POST") {
        refuseMethod(res, "POST");
        co_return;
    }
    std::string name = req.path.substr(toolsPrefix.size());
    std::string wanted = name;
    auto found = co_await currentCatalog(binding, std::move(wanted));
    if (!found) {
        listingFailed(res, found.error());
        co_return;
    }
    const std::shared_ptr<const catalog> c = std::move(*found);
    const restTool* tool = c->find(name);
    if (tool == nullptr) {
        http::writeError(res, "not found: no tool \"" + name + "\"", 404);
        co_return;
    }
    auto args = query::decodeArguments(req.body);
    if (!args) {
        http::writeError(res, "bad request: " + args.error().message(), 400);
        co_return;
    }
    json::value checked(std::move(*args));
    if (const auto broken = tool->input.violations(checked, 3); !broken.empty()) {
        http::writeError(res, "invalid arguments: " + schema::describe(broken), 422);
        co_return;
    }
    json::object held = std::move(checked.asObject());
    co_await query::handleToolCall(req, res, binding, std::move(name), std::move(held));
}

void servePage(const http::request& req, http::response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
        refuseMethod(res, "GET, HEAD");
        return;
    }
    res.status = 200;
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.setHeader("Content-Security-Policy", docsPolicy());
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("Referrer-Policy", "no-referrer");
    res.body = docsPage();
}

}  // namespace

void addRoutes(http::routeTable& routes, const query::queryBinding& binding) {
    const auto admit = [&binding](const http::request& req, http::response& res) {
        return query::admitCaller(req, res, binding);
    };
    routes.handle(
        std::string(documentPath),
        [&binding](const http::request& req, http::response& res) {
            return serveDocument(req, res, binding);
        },
        admit);
    routes.handlePrefix(
        std::string(toolsPrefix),
        [&binding](const http::request& req, http::response& res) {
            return serveCall(req, res, binding);
        },
        admit);
    routes.handleImmediate(std::string(pagePath), &servePage);
}

}  // namespace tavrin::rest
