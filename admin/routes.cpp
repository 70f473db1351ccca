#include "admin/routes.hpp"

#include "admin/exposition.hpp"

namespace tavrin::admin {

namespace {

boost::asio::awaitable<void> readyz(http::response& res, readinessProbe* probe) {
    const std::string reason = co_await probe->check();
    if (reason.empty()) {
        res.status = 200;
        res.setHeader("Content-Type", "text/plain; charset=utf-8");
        res.body = "ready\n";
    } else {
        http::writeError(res, reason, 503);
    }
}

}  // namespace

http::routeTable adminRoutes(readinessProbe& probe, double startTime) {
    http::routeTable routes;
    routes.handleImmediate(
        "/metrics",
        [startTime](const http::request&, http::response& res) {
            res.status = 200;
            res.setHeader("Content-Type", expositionType);
            res.body = renderMetrics(startTime);
        },
        {}, http::requestBody::refused);
    routes.handle(
        "/readyz",
        [&probe](const http::request&, http::response& res) { return readyz(res, &probe); }, {},
        http::requestBody::refused);
    return routes;
}

}  // namespace tavrin::admin
