/*
 * Listens on a loopback port chosen by the kernel and plays a scripted peer over blocking sockets.
 * One accept thread hands each connection to a thread of its own, where the script reads and
 * writes through a fakeConnection. That object cuts complete requests out of the received bytes
 * and records them in the server, whose request list, descriptors and connection threads are
 * guarded by mutex_. Destruction has a fixed order: end the accept thread, shut the connections
 * down to wake blocked reads, join their threads, then close the descriptors.
 */
#include "tests/http/client/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>
#include <cstdlib>
#include <stdexcept>

namespace tavrin::http::testing {

namespace {

int listenOnLoopback(unsigned short& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Zero-initialised, so sin_port is 0 and bind picks a free port, which getsockname then writes
    // back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1024) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Expects the head without its final blank line. The search starts after the first CRLF, which
// skips the request line. On the last header the inner find gives npos, and substr then clamps to
// the end. Without the header the body length is 0.
std::size_t contentLength(std::string_view head) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        const std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
        constexpr std::string_view name = "content-length:";
        if (line.size() > name.size() && boost::beast::iequals(line.substr(0, name.size()), name)) {
            return std::strtoul(std::string(line.substr(name.size())).c_str(), nullptr, 10);
        }
    }
    return 0;
}

}  // namespace

std::optional<std::string> fakeConnection::readRequest() {
    char chunk[65536];
    for (;;) {
        const auto headEnd = buffered_.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            // With headEnd at 40 and Content-Length 8, total is 40 + 4 + 8 = 52. Bytes beyond that
            // stay in buffered_ for the next call.
            const std::size_t total = headEnd + 4 + contentLength(buffered_.substr(0, headEnd));
            if (buffered_.size() >= total) {
                std::string request = buffered_.substr(0, total);
                buffered_.erase(0, total);
                server_.record(request);
                return request;
            }
        }
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

void fakeConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would
        // end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void fakeConnection::waitForClose() {
    char chunk[4096];
    while (::recv(fd_, chunk, sizeof chunk, 0) > 0) {
    }
}

void fakeConnection::shutdown() {
    ::shutdown(fd_, SHUT_RDWR);
}

fakeServer::fakeServer(script onConnection) : script_(std::move(onConnection)) {
    listenFD_ = listenOnLoopback(port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

fakeServer::~fakeServer() {
    stopping_ = true;
    ::shutdown(listenFD_, SHUT_RDWR);
    acceptThread_.join();
    ::close(listenFD_);
    {
        // Released before the joins below, because a script still running may need mutex_ in
        // record() to finish.
        const std::lock_guard lock(mutex_);
        for (int fd : connectionFDs_)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_)
        t.join();
    // Closed after the joins, so the kernel cannot reuse a descriptor number that a script still
    // holds.
    for (int fd : connectionFDs_)
        ::close(fd);
}

std::string fakeServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> fakeServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

void fakeServer::record(std::string request) {
    const std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

// Connection threads are only joined at destruction; the tests are short.
void fakeServer::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++accepts_;
        const std::lock_guard lock(mutex_);
        connectionFDs_.push_back(fd);
        threads_.emplace_back([this, fd] {
            fakeConnection connection(*this, fd);
            script_(connection);
            ::shutdown(fd, SHUT_RDWR);
        });
    }
}

unsigned short unusedPort() {
    unsigned short port = 0;
    ::close(listenOnLoopback(port));
    return port;
}

}  // namespace tavrin::http::testing
