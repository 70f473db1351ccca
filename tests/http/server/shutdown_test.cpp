// Graceful shutdown: idle connections close at once, a request in progress
// is answered with Connection: close, and shutdown waits for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

#include "tests/http/server/test_support.hpp"

namespace tavrin::http::testing {
namespace {

TEST(serverShutdownConcurrency, waitsForTheRequestInProgressAndClosesIdleConnections) {
    testServer srv;
    rawClient idleAfterRequest(srv.port());
    idleAfterRequest.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    idleAfterRequest.readAnswer();
    rawClient neverSpoke(srv.port());
    rawClient busy(srv.port());
    busy.send("GET /gate HTTP/1.1\r\nHost: x\r\n\r\n");
    srv.requestGate().waitEntered();

    std::atomic<pid_t> shutdownThread{0};
    auto done = std::async(std::launch::async, [&srv, &shutdownThread] {
        shutdownThread = ::gettid();
        srv.shutdown();
    });
    EXPECT_TRUE(idleAfterRequest.closedByServer());
    EXPECT_TRUE(neverSpoke.closedByServer());
    // The gated request is still in its handler, so shutdown must still be
    // waiting: asleep once its work was posted to the loops, and again once
    // every loop has run that work, where one that does not wait for the
    // handler has been let go and returns.
    ASSERT_TRUE(waitUntilAsleepOrDone(shutdownThread, done));
    srv.drainPosted();
    ASSERT_TRUE(waitUntilAsleepOrDone(shutdownThread, done));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "shutdown returned with a request in its handler";

    srv.requestGate().open();
    EXPECT_EQ(withoutDate(busy.readAnswer()),
              "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 6\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\npassed");
    EXPECT_TRUE(busy.closedByServer());
    done.get();
    EXPECT_THROW(rawClient{srv.port()}, std::runtime_error);
}

TEST(serverShutdownConcurrency, returnsAtOnceWithoutConnections) {
    testServer srv;
    srv.shutdown();
    srv.shutdown();
    EXPECT_THROW(rawClient{srv.port()}, std::runtime_error);
}

TEST(serverShutdownConcurrency, listenAfterShutdownFails) {
    loops::eventLoops loops(1);
    loops.start();
    server s(loops, routeTable{});
    s.shutdown();
    const auto listening = s.listen("127.0.0.1:0");
    ASSERT_FALSE(listening);
    EXPECT_EQ(listening.error().message(), "http: Server closed");
}

}  // namespace
}  // namespace tavrin::http::testing
