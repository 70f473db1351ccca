#include "tests/http/client/relay_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/tavrin_process.hpp"

namespace tavrin::http::testing {

namespace {

bool readableNow(int fd) {
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
}

// Answers pass back as they come; the server's close closes the client's
// side, but the proxy's own close of an upstream it leaves for another does
// not: the client's next request is already on its way there. What is
// passed back is counted before it goes, so a count never lags behind what
// the client has read, and owed until the client's side has acknowledged
// it, for tests that look at what the client saw while idle; while more
// follows at once nothing is waited for, so a stream is not held up.
void passBack(int upstream, fakeMCPConnection& client, relayProxy& proxy,
              const std::atomic<bool>* leaving) {
    bool owing = false;
    const auto owe = [&] {
        if (!owing) proxy.owe(1);
        owing = true;
    };
    char chunk[65536];
    for (ssize_t n; (n = ::recv(upstream, chunk, sizeof chunk, 0)) > 0;) {
        owe();
        proxy.count(static_cast<std::size_t>(n), 0);
        client.write(std::string_view(chunk, static_cast<std::size_t>(n)));
        if (readableNow(upstream)) continue;
        client.awaitDelivered();
        proxy.owe(-1);
        owing = false;
    }
    if (!leaving->load()) {
        owe();
        proxy.count(0, 1);
        client.shutdown();
        client.awaitDelivered();
    }
    if (owing) proxy.owe(-1);
}

// One client connection's upstream: opened for the port of its first
// request, opened anew when a request names another.
class upstreamLink {
  public:
    upstreamLink(fakeMCPConnection& client, relayProxy& proxy) : client_(client), proxy_(proxy) {}
    upstreamLink(const upstreamLink&) = delete;
    upstreamLink& operator=(const upstreamLink&) = delete;
    ~upstreamLink() { close(); }

    void send(const std::string& port, std::string_view bytes) {
        if (port != port_) {
            if (fd_ >= 0) leaving_ = true;
            close();
            fd_ = tavrin::testing::connectLoopback(static_cast<unsigned short>(std::stoul(port)));
            port_ = port;
            if (fd_ < 0) return client_.shutdown();
            leaving_ = false;
            back_ = std::thread(passBack, fd_, std::ref(client_), std::ref(proxy_), &leaving_);
        }
        tavrin::testing::sendAll(fd_, bytes);
    }

  private:
    void close() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        back_.join();
        ::close(fd_);
        fd_ = -1;
        port_.clear();
    }

    fakeMCPConnection& client_;
    relayProxy& proxy_;
    int fd_ = -1;
    std::string port_;
    std::atomic<bool> leaving_{false};
    std::thread back_;
};

void relay(fakeMCPConnection& client, relayProxy& proxy) {
    const std::string prefix = "http://" + std::string(relayedHost) + ":";
    upstreamLink upstream(client, proxy);
    while (const auto request = client.readRequest()) {
        const std::string& target = request->target;
        if (!target.starts_with(prefix)) return;
        const auto pathStart = target.find('/', prefix.size());
        const std::string port = target.substr(prefix.size(), pathStart - prefix.size());
        const std::string path = pathStart == std::string::npos ? "/" : target.substr(pathStart);
        const std::string& raw = request->raw;
        const auto lineEnd = raw.find("\r\n");
        const auto versionAt = request->method.size() + 1 + target.size();
        const std::string forwarded =
            request->method + " " + path + raw.substr(versionAt, lineEnd - versionAt);
        std::string rest = raw.substr(lineEnd);
        const std::string hostLine = "\r\nHost: " + std::string(relayedHost) + ":" + port + "\r\n";
        if (const auto at = rest.find(hostLine); at != std::string::npos) {
            rest.replace(at, hostLine.size(), "\r\nHost: 127.0.0.1:" + port + "\r\n");
        }
        // Meant for the proxy alone, as proxies treat it.
        constexpr std::string_view proxyOnly = "\r\nProxy-Connection: Keep-Alive";
        if (const auto at = rest.find(proxyOnly); at != std::string::npos) {
            rest.erase(at, proxyOnly.size());
        }
        upstream.send(port, forwarded + rest);
    }
}

}  // namespace

relayProxy::relayProxy() : server_([this](fakeMCPConnection& c) { relay(c, *this); }) {}

passedBack relayProxy::passed() const {
    const std::lock_guard lock(mutex_);
    return passed_;
}

bool relayProxy::awaitPassed(passedBack want) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
        return passed_.bytes >= want.bytes && passed_.closes >= want.closes && owed_ == 0;
    });
}

void relayProxy::owe(int change) {
    {
        const std::lock_guard lock(mutex_);
        owed_ += change;
    }
    changed_.notify_all();
}

void relayProxy::count(std::size_t bytes, std::size_t closes) {
    {
        const std::lock_guard lock(mutex_);
        passed_.bytes += bytes;
        passed_.closes += closes;
    }
    changed_.notify_all();
}

}  // namespace tavrin::http::testing
