// Waiting on work that may run on another loop: a coroutine enlists itself
// as a waiter, and whoever finishes the work resumes it with the outcome on
// the waiter's own loop. What the waiters wait for, and the lock that guards
// the list they are kept in, are the caller's.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace tavrin::loops {

// A suspended coroutine, and the loop it resumes on.
template <class T>
struct waiter {
    boost::asio::any_io_executor loop;
    boost::asio::any_completion_handler<void(T)> resume;
};

// Resumes w with outcome, posted to w's loop; callable from any thread.
template <class T>
void resume(waiter<T> w, T outcome) {
    const boost::asio::any_io_executor loop = w.loop;
    boost::asio::post(loop, [w = std::move(w), outcome = std::move(outcome)]() mutable {
        std::move(w.resume)(std::move(outcome));
    });
}

// Suspends the calling coroutine, handing it as a waiter to enlist (called at
// once, on the coroutine's loop), and gives the outcome it is resumed with.
template <class T, class Enlist>
boost::asio::awaitable<T> waitAs(Enlist enlist) {
    boost::asio::any_io_executor loop = co_await boost::asio::this_coro::executor;
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        [&enlist, &loop](auto handler) {
            enlist(waiter<T>{std::move(loop), std::move(handler)});
        },
        boost::asio::use_awaitable);
}

}  // namespace tavrin::loops
