// Listen addresses, their error texts, and the accept loop's back-off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/http/descriptor_shortage.hpp"
#include "tests/http/server/test_support.hpp"

namespace tavrin::http::testing {
namespace {

// A plain listening socket (no SO_REUSEPORT) on an address of the kernel's
// choosing; returns its port.
class plainListener {
  public:
    // Takes host in host byte order, as INADDR_LOOPBACK and INADDR_ANY are defined, and converts
    // it here. The port stays zero from the value-initialised address, which asks the kernel for a
    // free one.
    explicit plainListener(in_addr_t host) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(host);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("plain listener failed");
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // The bind asked for port zero, so the real port is known only from getsockname, which
        // gives it in network byte order.
        port_ = ntohs(addr.sin_port);
    }
    ~plainListener() { ::close(fd_); }
    unsigned short port() const { return port_; }

  private:
    int fd_;
    unsigned short port_;
};

// Listens on address with a throwaway server and returns the error text, or "" when listening
// succeeded, so a case that wrongly succeeds shows up as a mismatch with its expected text. The
// server is shut down on both outcomes, and is destroyed before the loops it runs on.
std::string listenError(std::string_view address) {
    loops::eventLoops loops(2);
    loops.start();
    server s(loops, routeTable{});
    const auto listening = s.listen(address);
    s.shutdown();
    return listening ? "" : listening.error().message();
}

TEST(serverListen, addressErrorsNameAddressAndCause) {
    struct testCase {
        std::string address;
        std::string error;
    };
    const std::vector<testCase> cases = {
        {"nonsense", "listen tcp: address nonsense: missing port in address"},
        {"", "listen tcp: missing port in address"},
        {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
        {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
        {"[::1]", "listen tcp: address [::1]: missing port in address"},
        {"[::1]x:80", "listen tcp: address [::1]x:80: missing port in address"},
        {"a]:80", "listen tcp: address a]:80: unexpected ']' in address"},
        {"a[:80", "listen tcp: address a[:80: unexpected '[' in address"},
        {":70000", "listen tcp: address 70000: invalid port"},
        {":no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
        {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listenError(c.address), c.error) << c.address;
}

TEST(serverListen, takenPortFailsWithAddressInUse) {
    // The listener stays open to the end of the test, which keeps the port taken while listenError
    // tries it.
    plainListener loopback(INADDR_LOOPBACK);
    const std::string port = std::to_string(loopback.port());
    EXPECT_EQ(listenError("127.0.0.1:" + port),
              "listen tcp 127.0.0.1:" + port + ": bind: address already in use");

    // An empty host means every interface, so the port is held on the wildcard address here; the
    // error text keeps the host empty.
    plainListener any(INADDR_ANY);
    const std::string anyPort = std::to_string(any.port());
    EXPECT_EQ(listenError(":" + anyPort),
              "listen tcp :" + anyPort + ": bind: address already in use");

    // Another server's loops share their port among themselves, not with a newcomer.
    testServer first;
    const std::string serverPort = std::to_string(first.port());
    EXPECT_EQ(listenError("127.0.0.1:" + serverPort),
              "listen tcp 127.0.0.1:" + serverPort + ": bind: address already in use");
}

TEST(serverListen, acceptedAddressesServe) {
    // Port zero and an empty port both leave the choice to the kernel, so port() must report the
    // port it chose.
    for (const std::string address : {":0", "localhost:0", "127.0.0.1:"}) {
        SCOPED_TRACE(address);
        loops::eventLoops loops(2);
        loops.start();
        // Declared before the server whose routes are made from it, so it is destroyed after that
        // server.
        gate g;
        server s(loops, testRoutes(g));
        const auto listening = s.listen(address);
        ASSERT_TRUE(listening) << listening.error().message();
        EXPECT_NE(s.port(), 0);
        rawClient client(s.port());
        client.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\nok"));
        s.shutdown();
    }
}

TEST(serverAccept, acceptErrorsBackOffAndRecover) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own memory probes need descriptors";
#endif
    // The server, the log capture and the client must all exist before the shortage starts, since
    // it takes each descriptor left under the lowered limit.
    testServer srv(1);
    logCapture log;
    rawClient client;
    descriptorShortage shortage;
    // Connecting takes no descriptor here, but the server's accept needs one.
    client.connect(srv.port());
    client.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    // Read while the shortage still holds. Ending it first could let the accept succeed with
    // nothing logged.
    const std::string firstLine = log.firstLine();
    shortage.end();

    // The client neither reconnects nor resends: the connection waited in the listen queue with
    // its request, and a retried accept picks it up.
    EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\nok"));
    EXPECT_TRUE(firstLine.ends_with(
        " http: Accept error: accept tcp 127.0.0.1:" + std::to_string(srv.port()) +
        ": accept4: too many open files; retrying in 5ms\n"))
        << firstLine;
}

}  // namespace
}  // namespace tavrin::http::testing
