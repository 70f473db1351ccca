// Finds an event loop's own instance of a per-loop service (an io_context
// service, such as the HTTP client's connection pools), creating it on first
// use. Each thread remembers the last one it found, checked against the
// service's alive token so that a remembered pointer is never trusted after
// its io_context is gone. Call only on the thread that runs the io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

namespace tavrin::loops {

// Service is an io_context service whose aliveToken() expires when it goes;
// nullptr when ex is not an io_context's own executor.
template <class Service>
Service* loopServiceOf(const boost::asio::any_io_executor& ex) {
    struct cachedService {
        const boost::asio::io_context* context = nullptr;
        Service* service = nullptr;
        std::weak_ptr<const bool> alive;
    };
    thread_local cachedService cached;
    const auto* ioExecutor = ex.target<boost::asio::io_context::executor_type>();
    if (ioExecutor == nullptr) return nullptr;
    boost::asio::io_context& context = ioExecutor->context();
    if (cached.context == &context && !cached.alive.expired()) return cached.service;
    cached.service = &boost::asio::use_service<Service>(context);
    cached.context = &context;
    cached.alive = cached.service->aliveToken();
    return cached.service;
}

}  // namespace tavrin::loops
