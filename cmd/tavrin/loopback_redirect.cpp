#include "cmd/tavrin/loopback_redirect.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrin::cmd {

namespace {

// More than any browser's request head to a loopback address.
constexpr std::size_t maxHeadBytes = 16 * 1024;

base::error listenError(const std::string& hostPort, std::string why) {
    return base::error(base::errorKind::config,
                       "TAVRIN_LOGIN_LISTEN=" + hostPort + ": " + std::move(why));
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void answer(int fd, unsigned status, std::string_view reason, std::string_view page) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                      std::to_string(page.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    out.append(page);
    writeAll(fd, out);
}

int msLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// The request head read from fd before deadline; empty when none came whole.
std::string readHead(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < maxHeadBytes) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) return {};
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
}

struct hostAndPort {
    std::string host;  // without brackets
    std::string port;
};

hostAndPort split(const std::string& hostPort) {
    const std::size_t colon = hostPort.rfind(':');
    std::string host = hostPort.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return {std::move(host), hostPort.substr(colon + 1)};
}

std::string callbackURI(const std::string& host, std::string_view port) {
    const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string uri = "http://" + shownHost;
    if (!port.empty()) uri.append(":").append(port);
    return uri + "/callback";
}

}  // namespace

std::string loopbackRedirect::uriFor(const std::string& hostPort) {
    const hostAndPort where = split(hostPort);
    return callbackURI(where.host, where.port == "0" ? std::string_view() : where.port);
}

std::optional<std::string> loopbackRedirect::portOf(std::string_view redirectURI) {
    constexpr std::string_view scheme = "http://";
    constexpr std::string_view path = "/callback";
    if (!redirectURI.starts_with(scheme) || !redirectURI.ends_with(path)) return std::nullopt;
    const std::string_view authority =
        redirectURI.substr(scheme.size(), redirectURI.size() - scheme.size() - path.size());
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || authority.ends_with(']')) return std::nullopt;
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::string(port);
}

base::result<loopbackRedirect> loopbackRedirect::listen(const std::string& hostPort) {
    const hostAndPort where = split(hostPort);
    const std::string& host = where.host;
    const std::string& port = where.port;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return std::unexpected(listenError(
            hostPort, std::string("want a numeric loopback address: ") + ::gai_strerror(rc)));
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A port listened on before is taken again while its last callback's
    // connection waits out TIME_WAIT.
    const int on = 1;
    const bool bound = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                       ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 8) == 0;
    ::freeaddrinfo(found);
    if (!bound) {
        const std::string why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return std::unexpected(listenError(hostPort, why));
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const unsigned short bound_port = addr.ss_family == AF_INET6
                                          ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return loopbackRedirect(fd, callbackURI(host, std::to_string(bound_port)));
}

loopbackRedirect::loopbackRedirect(loopbackRedirect&& other) noexcept
    : listener_(std::exchange(other.listener_, -1)),
      callback_(std::exchange(other.callback_, -1)),
      uri_(std::move(other.uri_)) {}

loopbackRedirect::~loopbackRedirect() {
    if (callback_ >= 0) ::close(callback_);
    if (listener_ >= 0) ::close(listener_);
}

base::result<std::string> loopbackRedirect::awaitCallback(
    std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{listener_, POLLIN, 0};
        const int ready = ::poll(&p, 1, msLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            return std::unexpected(
                base::error(base::errorKind::timeout, "no sign-in came back within 5 minutes"));
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const std::string head = readHead(fd, deadline);
        // "GET /callback?QUERY HTTP/1.1"
        const std::size_t lineEnd = head.find("\r\n");
        const std::string line = head.substr(0, lineEnd);
        const std::size_t sp1 = line.find(' ');
        const std::size_t sp2 = line.rfind(' ');
        const std::string method = line.substr(0, sp1);
        const std::string target =
            sp1 != std::string::npos && sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
        const std::size_t mark = target.find('?');
        const std::string path = target.substr(0, mark);
        if (method == "GET" && path == "/callback") {
            callback_ = fd;
            return mark == std::string::npos ? std::string() : target.substr(mark + 1);
        }
        answer(fd, 404, "Not Found", "not found\n");
        ::close(fd);
    }
}

void loopbackRedirect::reply(unsigned status, std::string_view page) {
    if (callback_ < 0) return;
    answer(callback_, status, status == 200 ? "OK" : "Bad Request", page);
    ::close(callback_);
    callback_ = -1;
}

}  // namespace tavrin::cmd
