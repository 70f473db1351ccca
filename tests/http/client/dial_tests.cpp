// Connecting to a server whose listen queue is full: the kernel drops the
// SYN and would send it again only after 1 s; the client tries again sooner.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "http/client/errors.hpp"
#include "tests/http/client/test_support.hpp"
#include "tests/support/tavrin_process.hpp"

namespace tavrin::http::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using tavrin::testing::waitUntil;

// A loopback listener that accepts only when told, its queue one connection
// long (backlog 0) and taken by a connection of its own, so that the next
// SYN is dropped.
class fullListener {
  public:
    fullListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), length), 0);
        EXPECT_EQ(::listen(listener_, 0), 0);
        EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length), 0);
        port_ = ntohs(addr.sin_port);
        filler_ = connectTo();
    }
    ~fullListener() {
        for (const int fd : {listener_, filler_, probe_})
            if (fd >= 0) ::close(fd);
    }
    fullListener(const fullListener&) = delete;
    fullListener& operator=(const fullListener&) = delete;

    unsigned short port() const { return port_; }

    // Whether a further SYN is dropped: the listener counts the drop of a
    // probe's SYN, or else the probe is connected.
    bool dropsSYNs() {
        const unsigned before = droppedSYNs();
        probe_ = connectTo();
        const bool dropped =
            waitUntil([this, before] { return droppedSYNs() > before || !waitsForSYNACK(probe_); },
                      milliseconds(5000)) &&
            droppedSYNs() > before;
        ::close(probe_);
        probe_ = -1;
        return dropped;
    }

    // The SYNs the listener dropped so far (its socket's drop count).
    unsigned droppedSYNs() const {
        std::uint32_t counts[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof counts;
        if (::getsockopt(listener_, SOL_SOCKET, SO_MEMINFO, counts, &length) != 0) return 0;
        return counts[SK_MEMINFO_DROPS];
    }

    // Takes the filling connection off the queue; the next SYN gets in.
    void makeRoom() {
        const int taken = acceptOne();
        if (taken >= 0) ::close(taken);
    }

    // Accepts the next connection and answers one request on it with
    // response; false when none came within 5 s.
    bool answerOne(const std::string& response) {
        const int fd = acceptOne();
        if (fd < 0) return false;
        std::string got;
        char buf[4096];
        while (got.find("{\"id\":1}") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        const bool sent = ::send(fd, response.data(), response.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(response.size());
        ::close(fd);
        return sent;
    }

  private:
    static bool waitsForSYNACK(int fd) {
        tcp_info info{};
        socklen_t length = sizeof info;
        return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
               info.tcpi_state == TCP_SYN_SENT;
    }
    int connectTo() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        return fd;
    }
    int acceptOne() const {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return -1;
        return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }

    int listener_ = -1;
    int filler_ = -1;
    int probe_ = -1;
    unsigned short port_ = 0;
};

// The kernel's own resend of a dropped SYN comes 1 s after the first, so an
// answer well within that came over a connection the client opened again.
TEST(httpClientDial, triesAgainSoonWhenTheServersQueueDroppedItsSYN) {
    fullListener server;
    if (!server.dropsSYNs()) GTEST_SKIP() << "this kernel queues a SYN beyond the backlog";
    const std::string body = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    const unsigned dropsBefore = server.droppedSYNs();
    std::thread serving([&server, &body, dropsBefore] {
        // Room is made once the client's first SYN was dropped.
        EXPECT_TRUE(waitUntil([&server, dropsBefore] { return server.droppedSYNs() > dropsBefore; },
                              milliseconds(5000)));
        server.makeRoom();
        EXPECT_TRUE(server.answerOne(answer(body, "Connection: close\r\n")));
    });
    const auto start = steady_clock::now();
    recordingSink sink;
    const auto res =
        exchange(mcpRequest("http://127.0.0.1:" + std::to_string(server.port()) + "/mcp"), sink);
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    serving.join();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->head.status, 200u);
    EXPECT_EQ(sink.body, body);
    EXPECT_LT(took, milliseconds(900));
}

// Tries that keep waiting end with the exchange's time limit, as a server
// that takes too long to answer does.
TEST(httpClientDial, theLimitEndsTheTriesOfAQueueThatStaysFull) {
    fullListener server;
    if (!server.dropsSYNs()) GTEST_SKIP() << "this kernel queues a SYN beyond the backlog";
    auto req = mcpRequest("http://127.0.0.1:" + std::to_string(server.port()) + "/mcp");
    req.limit = milliseconds(700);
    recordingSink sink;
    const auto res = exchange(req, sink);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              "Post \"" + req.url + "\": " + outbound::headersTimeoutCause().message());
}

}  // namespace
}  // namespace tavrin::http::testing
