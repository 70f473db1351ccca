// A raw client connection for the tests of the gateway's own HTTP server:
// blocking sends, reads until a suffix, a close or a time-out, and the head
// of a POST on /query.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "tests/support/tavrin_process.hpp"

namespace tavrin::testing {

// One blocking client connection to 127.0.0.1.
class client {
  public:
    explicit client(unsigned short port) : fd_(connectLoopback(port)) {}
    // From another loopback address (such as 127.0.0.2): the gateway sees
    // a peer of its own.
    client(unsigned short port, const char* from) : fd_(connectFrom(port, from)) {}
    client(client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    client& operator=(client&&) = delete;
    ~client() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool connected() const noexcept { return fd_ >= 0; }
    // Sends each piece at once, however small (TCP_NODELAY).
    void sendEachAtOnce() {
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    // The connection's own port, the gateway's remote port for it.
    unsigned short localPort() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Sends what the socket takes at once; false when it took less.
    bool sendNow(std::string_view bytes) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n == static_cast<ssize_t>(bytes.size());
    }
    void endSending() { ::shutdown(fd_, SHUT_WR); }
    // Reads until the text received ends with suffix (true), or the peer
    // closes or time runs out (false).
    bool readUntil(std::string_view suffix, std::chrono::milliseconds timeout) {
        read(timeout, [&] { return received.ends_with(suffix); });
        return received.ends_with(suffix);
    }
    // Reads until the peer closes (true) or time runs out (false).
    bool readToClose(std::chrono::milliseconds timeout) {
        read(timeout, [] { return false; });
        return closed_;
    }

    std::string received;

  private:
    static int connectFrom(unsigned short port, const char* from) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    template <class Done>
    void read(std::chrono::milliseconds timeout, Done done) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        while (!done() && !closed_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // With no time left it still looks once at what has come.
            if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
            } else {
                received.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }

    int fd_;
    bool closed_ = false;
};

// The head of a POST on /query with extra header lines and the length.
inline std::string postHead(std::size_t length, std::string_view extra = "") {
    return "POST /query HTTP/1.1\r\nHost: x\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

}  // namespace tavrin::testing
