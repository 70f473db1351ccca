// Parking an idle connection allocates nothing, however many are parked at
// once: the wait each one parks on is kept inside the connection. The test
// counts every allocation the server's loop makes while connections park
// and wake round after round. It counts by standing in for the C
// allocator's entry points, so it does not run under a sanitizer, which has
// its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "tests/http/server/test_support.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIN_COUNTS_ALLOCATIONS 0
#else
#define TAVRIN_COUNTS_ALLOCATIONS 1
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
// The test's own thread (the clients) is not counted, only the server's.
thread_local bool clientThread = false;

}  // namespace

#if TAVRIN_COUNTS_ALLOCATIONS
namespace {

void count() {
    if (counting.load(std::memory_order_relaxed) && !clientThread)
        allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// operator new and Asio's own recycling allocator both end in these.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
    count();
    return __libc_malloc(n);
}
void free(void* p) {
    __libc_free(p);
}
void* calloc(std::size_t k, std::size_t n) {
    count();
    return __libc_calloc(k, n);
}
void* realloc(void* p, std::size_t n) {
    count();
    return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
    count();
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    count();
    *out = __libc_memalign(align, n);
    return *out == nullptr ? 12 : 0;  // ENOMEM
}
}
#endif

namespace tavrin::http::testing {
namespace {

TEST(parkAllocation, parkingAndWakingAllocateNothing) {
    if (!TAVRIN_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns the allocator";
    clientThread = true;
    // More connections parked at once than Asio's per-thread cache of
    // operation blocks holds, fewer than the loop keeps spare exchanges.
    constexpr std::size_t connections = 32;
    constexpr std::size_t rounds = 8;
    testServer srv(1);
    std::vector<std::unique_ptr<rawClient>> clients;
    for (std::size_t i = 0; i < connections; ++i)
        clients.push_back(std::make_unique<rawClient>(srv.port()));
    const auto round = [&] {
        for (auto& c : clients)
            c->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        for (auto& c : clients)
            ASSERT_EQ(withoutDate(c->readAnswer()),
                      "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 2\r\nContent-Type: "
                      "text/plain; charset=utf-8\r\n\r\nok");
    };
    // The first rounds give the loop its spare exchanges.
    round();
    round();
    counting = true;
    for (std::size_t r = 0; r < rounds; ++r)
        round();
    counting = false;
    EXPECT_EQ(allocations.load(), 0U);
}

}  // namespace
}  // namespace tavrin::http::testing
