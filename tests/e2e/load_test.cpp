// Shutdown under load: a thousand queries in flight when SIGTERM arrives, all
// driven from one thread through non-blocking sockets, so the gateway sees a
// thousand open connections at once without a thousand client threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "tests/e2e/gateway_fixture.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// One client connection: its request, how much of it went out, and every
// byte that came back until the gateway closed.
struct exchange {
    int fd = -1;
    std::string request;
    std::size_t sent = 0;
    std::string answer;
    int error = 0;  // errno of a failed connect, send or receive
    bool done = false;
};

// Runs every exchange to the end on this one thread: connect, send the
// request, read until the peer closes. Stops at the deadline.
void runExchanges(std::vector<exchange>& all, unsigned short port,
                  std::chrono::steady_clock::time_point deadline) {
    const sockaddr_in addr = loopback(port);
    for (auto& x : all) {
        x.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(x.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
            errno != EINPROGRESS) {
            x.error = errno;
            x.done = true;
        }
    }
    std::vector<pollfd> fds;
    std::vector<exchange*> owners;
    for (;;) {
        fds.clear();
        owners.clear();
        for (auto& x : all) {
            if (x.done) continue;
            fds.push_back(
                {x.fd, static_cast<short>(x.sent < x.request.size() ? POLLOUT : POLLIN), 0});
            owners.push_back(&x);
        }
        if (fds.empty() || std::chrono::steady_clock::now() > deadline) break;
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            exchange& x = *owners[i];
            if (fds[i].revents == 0) continue;
            if (x.sent < x.request.size()) {
                const ssize_t n = ::send(x.fd, x.request.data() + x.sent, x.request.size() - x.sent,
                                         MSG_NOSIGNAL);
                if (n > 0) {
                    x.sent += static_cast<std::size_t>(n);
                } else if (errno != EAGAIN) {
                    x.error = errno;
                    x.done = true;
                }
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::recv(x.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                x.answer.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                x.error = n == 0 ? 0 : errno;
                x.done = true;
            }
        }
    }
    for (auto& x : all)
        ::close(x.fd);
}

// What a connection attempted once the gateway stops gets: "refused",
// "reset", "closed" (accepted, then closed with no answer), "answered" or
// "hung".
std::string lateConnection(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        return err == ECONNREFUSED ? "refused" : std::string("connect: ") + std::strerror(err);
    }
    const std::string_view request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    std::string outcome = "hung";
    if (::poll(&p, 1, 2000) > 0) {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        outcome = n > 0 ? "answered" : n == 0 ? "closed" : errno == ECONNRESET ? "reset" : "error";
    }
    ::close(fd);
    return outcome;
}

// The decimal value of the answer's Content-Length header, or -1.
long contentLength(std::string_view answer) {
    const std::size_t at = answer.find("\r\nContent-Length: ");
    if (at == std::string_view::npos || at > answer.find("\r\n\r\n")) return -1;
    return std::strtol(answer.data() + at + 18, nullptr, 10);
}

TEST_F(gatewayConcurrency, thousandQueriesInFlightAreAnsweredThroughShutdown) {
    constexpr int count = 1000;
    // The gateway holds a client and an MCP connection per query, and this
    // process the clients and the fake's side: lift the soft limit for both.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, rlim_t{3 * count}) << "raise the hard limit on open files";

    // Every tool call is held until the gateway has stopped listening, so all
    // of them are in progress while it stops.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    mcp.setScript([released](const receivedRequest& req, fakeMCPConnection& c) {
        if (req.jsonRPCMethod == "tools/call") released.wait_for(30s);
        defaultScript(req, c);
    });
    startGateway();

    std::vector<exchange> all(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string body = R"({"tool":"t","args":{"n":)" + std::to_string(i) + "}}";
        all[i].request =
            "POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    auto clients = std::async(std::launch::async, runExchanges, std::ref(all), gateway.port,
                              std::chrono::steady_clock::now() + 60s);

    const bool allArrived = mcp.waitForRequests(2 + count, 30s);
    gateway.process->signal(SIGTERM);
    const bool stopping = gateway.process->waitForLine("shutting down").has_value();
    const bool closed = waitUntilNotListening(gateway.process->pid(), gateway.port);
    const std::string late = lateConnection(gateway.port);
    const int statusWhileHeld = gateway.process->wait(0ms);
    release.set_value();
    clients.get();
    const int status = gateway.process->wait(20s);

    ASSERT_TRUE(allArrived) << mcp.requestCount() << " requests reached the fake";
    EXPECT_TRUE(stopping) << gateway.process->errText();
    EXPECT_TRUE(closed) << "still listening while stopping";
    EXPECT_TRUE(late == "refused" || late == "reset" || late == "closed") << late;
    EXPECT_EQ(statusWhileHeld, -1) << "exited with queries in progress";
    EXPECT_EQ(status, 0) << gateway.process->errText();
    gateway.process.reset();

    // Each client gets exactly its own answer, whole.
    int wrong = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const exchange& x = all[i];
        const std::string body = bodyOf(x.answer);
        const std::string want =
            success(R"({"arguments":{"n":)" + std::to_string(i) + R"(},"name":"t"})");
        if (x.done && x.error == 0 && contentLength(x.answer) == static_cast<long>(body.size()) &&
            normalised(x.answer) == jsonAnswer(want)) {
            continue;
        }
        if (++wrong <= 3) {
            ADD_FAILURE() << "client " << i << " (done=" << x.done << " error=" << x.error << "):\n"
                          << x.answer;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(toolCallBodies().size(), static_cast<std::size_t>(count));
}

}  // namespace
}  // namespace tavrin::testing
