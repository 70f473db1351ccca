// eventLoops: single-threaded io_contexts, each run by its own thread.
#include "loops/event_loops.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <csignal>
#include <string>
#include <thread>

#include "loops/loop_count.hpp"

namespace tavrin::loops {

namespace asio = boost::asio;

namespace {

// The loop threads take no asynchronous signals, so SIGINT and SIGTERM reach
// the process entry whichever way it waits for them.
sigset_t loopSignalMask() {
    sigset_t set;
    sigfillset(&set);
    for (const int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT})
        sigdelset(&set, sync);
    return set;
}

}  // namespace

struct eventLoops::impl {
    using workGuard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<workGuard> guards;
    std::vector<std::thread> threads;
};

eventLoops::eventLoops(std::size_t count) : impl_(std::make_unique<impl>()) {
    // A peer that goes away mid-write must cost an error, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::size_t n = count == 0 ? processLoopCount().count : count;
    for (std::size_t i = 0; i < n; ++i) {
        impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
        impl_->guards.push_back(asio::make_work_guard(*impl_->contexts.back()));
    }
}

eventLoops::~eventLoops() {
    stop();
    join();
}

std::size_t eventLoops::size() const noexcept {
    return impl_->contexts.size();
}

asio::io_context& eventLoops::at(std::size_t i) {
    return *impl_->contexts.at(i);
}

void eventLoops::start() {
    const sigset_t blocked = loopSignalMask();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    for (std::size_t i = 0; i < impl_->contexts.size(); ++i) {
        asio::io_context* ctx = impl_->contexts[i].get();
        std::string name = ("tavrin-loop-" + std::to_string(i)).substr(0, 15);
        impl_->threads.emplace_back([ctx, name] {
            pthread_setname_np(pthread_self(), name.c_str());
            ctx->run();
        });
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void eventLoops::stop() {
    impl_->guards.clear();
    for (auto& ctx : impl_->contexts)
        ctx->stop();
}

void eventLoops::join() {
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->threads.clear();
}

}  // namespace tavrin::loops
