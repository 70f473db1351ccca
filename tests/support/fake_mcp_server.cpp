#include "tests/support/fake_mcp_server.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "json/write.hpp"

namespace tavrin::testing {

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Folds ASCII letters only and ignores the locale, which is enough for header names.
bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Starts at the first line end, so the request line is never taken for a header. The first
// matching field wins and only leading spaces are removed. An absent field and an empty one both
// give an empty string.
std::string headerIn(std::string_view head, std::string_view name) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalNoCase(line.substr(0, colon), name)) {
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ')
                v.remove_prefix(1);
            return std::string(v);
        }
        pos = end;
    }
    return {};
}

// The text between "key": and the next delimiter, for the compact messages
// the gateway sends.
std::string memberText(std::string_view body, std::string_view key) {
    // This is a text search, not a parse: the first occurrence of the key counts, at whatever
    // depth it stands. From {"id":7,"method":"tools/list"} it takes 7 for id, ending at the comma,
    // and tools/list without its quotes for method.
    const std::string needle = "\"" + std::string(key) + "\":";
    const std::size_t at = body.find(needle);
    if (at == std::string_view::npos) return {};
    std::size_t start = at + needle.size();
    if (start < body.size() && body[start] == '"') {
        const std::size_t end = body.find('"', start + 1);
        return std::string(body.substr(start + 1, end - start - 1));
    }
    std::size_t end = start;
    while (end < body.size() && body[end] != ',' && body[end] != '}')
        ++end;
    return std::string(body.substr(start, end - start));
}

// A listening socket on 127.0.0.1:port (0: the kernel chooses); bound is
// set to the port it got.
int listenOnLoopback(unsigned short port, unsigned short& bound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4096) != 0) {
        ::close(fd);
        throw std::runtime_error("fake MCP server: cannot listen");
    }
    // Reads the address back, because with port 0 the real number is known only after the bind.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
    return fd;
}

// A server without a stream of its own refuses the GET for it.
void refuseSessionStream(const receivedRequest&, fakeMCPConnection& conn) {
    conn.write(
        "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST, DELETE\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace

std::string receivedRequest::header(std::string_view name) const {
    return headerIn(head, name);
}

std::optional<receivedRequest> fakeMCPConnection::readRequest() {
    return nextRequest(nullptr);
}

std::optional<receivedRequest> fakeMCPConnection::nextRequest(fakeMCPServer::script* current) {
    char chunk[65536];
    const auto readMore = [&] {
        const ssize_t n = tls_ != nullptr ? SSL_read(tls_, chunk, sizeof chunk)
                                          : ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) buffered_.append(chunk, static_cast<std::size_t>(n));
        return n > 0;
    };
    std::size_t headEnd;
    while ((headEnd = buffered_.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore()) return std::nullopt;
    }
    receivedRequest req;
    req.connection = number_;
    req.head = buffered_.substr(0, headEnd + 4);
    const std::string lengthText = headerIn(req.head, "Content-Length");
    const std::size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
    while (buffered_.size() < headEnd + 4 + length) {
        if (!readMore()) return std::nullopt;
    }
    req.body = buffered_.substr(headEnd + 4, length);
    req.raw = buffered_.substr(0, headEnd + 4 + length);
    buffered_.erase(0, headEnd + 4 + length);
    const std::size_t sp1 = req.head.find(' ');
    const std::size_t sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    req.jsonRPCMethod = memberText(req.body, "method");
    req.jsonRPCID = memberText(req.body, "id");
    const bool sessionStream = req.method == "GET" && req.header("Accept") == "text/event-stream" &&
                               headerIn(req.head, "Last-Event-ID").empty();
    {
        std::lock_guard lock(server_.mutex_);
        (sessionStream ? server_.streamRequests_ : server_.requests_).push_back(req);
        if (current != nullptr) *current = sessionStream ? server_.streamScript_ : server_.script_;
    }
    server_.arrived_.notify_all();
    return req;
}

bool fakeMCPConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // One call may take only part of the bytes, hence the loop. SSL_write takes its length as
        // an int, so a piece is capped at 1 MiB. MSG_NOSIGNAL turns a vanished peer into a failed
        // write instead of a SIGPIPE that would end the process.
        const ssize_t n =
            tls_ != nullptr
                ? SSL_write(tls_, bytes.data(),
                            static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)))
                : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes byte by byte and pauses after each one, the last included, so 100 bytes at 10 ms take at
// least a second. It stops at the first failed write.
bool fakeMCPConnection::trickle(std::string_view bytes, std::chrono::milliseconds pause) {
    for (char c : bytes) {
        if (!write(std::string_view(&c, 1))) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

void fakeMCPConnection::reset() {
    // Lingering switched on with a time of zero makes the later close send a reset and discard
    // unsent data. Nothing is sent yet: the flags below tell serveConnection to skip the orderly
    // shutdown and close the descriptor.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    closeAfter_ = resetting_ = true;
}

void fakeMCPConnection::shutdown() {
    ::shutdown(fd_, SHUT_RDWR);
}

// Polls once a millisecond, for about five seconds, until the peer has acknowledged everything.
// True means only that nothing is left to wait for: a closed socket or a failed query gives it
// too.
bool fakeMCPConnection::awaitDelivered() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        tcp_info info{};
        socklen_t size = sizeof info;
        // Sequence numbers sent but not acknowledged, the close's included.
        int unacknowledged = 0;
        if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
            info.tcpi_state == TCP_CLOSE || ::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0 ||
            unacknowledged == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Discards whatever still arrives and returns once the peer closes or the read fails.
void fakeMCPConnection::waitForClose() {
    char chunk[4096];
    while ((tls_ != nullptr ? SSL_read(tls_, chunk, sizeof chunk)
                            : ::recv(fd_, chunk, sizeof chunk, 0)) > 0) {
    }
}

fakeMCPServer::fakeMCPServer(unsigned short port)
    : streamScript_(refuseSessionStream), script_(defaultScript) {
    listen(port);
}

// The connection script has the whole connection to itself, so script_ stays unset and is not
// used.
fakeMCPServer::fakeMCPServer(connectionScript onConnection)
    : onConnection_(std::move(onConnection)) {
    listen(0);
}

fakeMCPServer::fakeMCPServer(const fakeTLS& tls)
    : streamScript_(refuseSessionStream), script_(defaultScript) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL (an alert to a peer
    // that has gone, say); the failed write is what the fake should see.
    std::signal(SIGPIPE, SIG_IGN);
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr || SSL_CTX_use_certificate_chain_file(tls_, tls.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(tls_);
        throw std::runtime_error("fake MCP server: cannot load " + tls.certFile);
    }
    listen(0);
}

// Must come last in a constructor: the acceptor thread may serve a client at once, and by then the
// port, the script and the TLS context have to be in place.
void fakeMCPServer::listen(unsigned short port) {
    listenFD_ = listenOnLoopback(port, port_);
    acceptor_ = std::thread(&fakeMCPServer::acceptLoop, this);
}

fakeMCPServer::~fakeMCPServer() {
    stop();
    std::vector<std::thread> threads;
    {
        // Takes the threads out under the lock but joins them without it. A finishing connection
        // thread needs the mutex to remove its descriptor, so joining while holding it would
        // deadlock.
        std::lock_guard lock(mutex_);
        threads.swap(connections_);
    }
    for (auto& t : threads)
        t.join();
    // What connection scripts left shut but open.
    for (int fd : openFDs_)
        ::close(fd);
    SSL_CTX_free(tls_);
}

std::string fakeMCPServer::url(std::string_view path) const {
    return (tls_ != nullptr ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) +
           std::string(path);
}

void fakeMCPServer::setStreamScript(script s) {
    std::lock_guard lock(mutex_);
    streamScript_ = std::move(s);
}

std::vector<receivedRequest> fakeMCPServer::streamRequests() const {
    std::lock_guard lock(mutex_);
    return streamRequests_;
}

bool fakeMCPServer::waitForStreamRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return streamRequests_.size() >= n; });
}

// Affects requests that arrive from now on; those already recorded keep the script they were
// given.
void fakeMCPServer::setScript(script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
}

std::vector<receivedRequest> fakeMCPServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t fakeMCPServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// n counts the requests since the server started, not since this call. False means that the
// timeout passed first.
bool fakeMCPServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// The exchange lets one caller do the work, so the destructor can call stop() again after a test
// has done so. Joining the acceptor first means that no descriptor is added after the loop below.
// The connections are shut down but not closed, because their threads may still be using them.
void fakeMCPServer::stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listenFD_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listenFD_);
    std::lock_guard lock(mutex_);
    for (int fd : openFDs_)
        ::shutdown(fd, SHUT_RDWR);
}

void fakeMCPServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFD_, POLLIN, 0};
        // The 50 ms limit makes the loop look at stopping_ regularly even when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Each write leaves at once, as from a server that flushes what it
        // writes, rather than waiting for the peer to acknowledge the last.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int number = ++accepted_;
        std::lock_guard lock(mutex_);
        // Checked again under the lock, because stop() may have begun while this connection was
        // being accepted.
        if (stopping_) {
            ::close(fd);
            break;
        }
        openFDs_.push_back(fd);
        connections_.emplace_back(&fakeMCPServer::serveConnection, this, fd, number);
    }
}

void fakeMCPServer::serveConnection(int fd, int number) {
    SSL* tls = nullptr;
    if (tls_ != nullptr) {
        // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, so it is closed
        // separately at the end.
        tls = SSL_new(tls_);
        SSL_set_fd(tls, fd);
    }
    fakeMCPConnection conn(*this, fd, tls, number);
    if (tls == nullptr || SSL_accept(tls) == 1) {
        if (onConnection_) {
            onConnection_(conn);
            // The peer sees the connection end, but the descriptor stays open and listed until the
            // destructor closes it. After a reset it is closed below instead.
            if (!conn.resetting_) conn.shutdown();
        } else {
            answerRequests(conn);
        }
    }
    SSL_free(tls);
    // A reset happens only as the descriptor is closed.
    if (onConnection_ && !conn.resetting_) return;
    {
        // The descriptor leaves the list before it is closed. The kernel may reuse the number at
        // once, and stop() could otherwise shut down a socket that belongs to someone else.
        std::lock_guard lock(mutex_);
        std::erase(openFDs_, fd);
    }
    ::close(fd);
}

// Each request is answered by the script current when it arrived.
void fakeMCPServer::answerRequests(fakeMCPConnection& conn) {
    script current;
    // Ends when the peer closes or a read fails, or after an answer whose script asked for the
    // connection to close.
    while (const auto req = conn.nextRequest(&current)) {
        current(*req, conn);
        if (conn.closing()) return;
    }
}

std::string toolName(const receivedRequest& req) {
    const std::size_t at = req.body.find(R"("name":")");
    if (req.jsonRPCMethod != "tools/call" || at == std::string::npos) return {};
    // 8 is the length of "name":" with its quotes and colon, so start is the first character of
    // the name. Requests other than tools/call give an empty string.
    const std::size_t start = at + 8;
    return req.body.substr(start, req.body.find('"', start) - start);
}

// Adds Content-Length from the body itself, so callers must not pass that header.
std::string httpAnswer(int status, const std::vector<std::string>& headers, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Fake\r\n";
    for (const auto& h : headers)
        out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

// The message goes into a single data line, so it must not contain line breaks; the blank line
// after it ends the event. An empty session id leaves the header out.
std::string sseAnswer(std::string_view message, std::string_view sessionID) {
    std::vector<std::string> headers{"Content-Type: text/event-stream"};
    if (!sessionID.empty()) headers.push_back("Mcp-Session-Id: " + std::string(sessionID));
    return httpAnswer(200, headers, "event: message\ndata: " + std::string(message) + "\n\n");
}

namespace {

std::string echoParams(const receivedRequest& req) {
    const std::string_view body = req.body;
    const std::size_t at = body.find("\"params\":");
    // Tests run side by side on loopback ports the kernel hands out again,
    // so a request meant for another test's server can land here; it gets
    // an answer, not a crash of the whole test.
    if (at == std::string_view::npos) return httpAnswer(400, {}, "not a JSON-RPC request");
    // Skips the 9 characters of "params": and drops the last one of the body, the closing brace of
    // the request. This relies on params being the last member: {"id":2,"params":{"a":1}} yields
    // {"a":1}.
    std::string_view params = body.substr(at + 9, body.size() - (at + 9) - 1);
    std::string text;
    // Writes the parameters as a JSON string, so their quotes are escaped and the echo fits into
    // the text member.
    json::writeString(text, params);
    return sseAnswer("{\"id\":" + req.jsonRPCID +
                     ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":" + text +
                     ",\"type\":\"text\"}]}}");
}

// Returns true when it has written an answer, which tells the scripts to stop there. The answer to
// initialize carries the fixed id 1 instead of the request's, so clients must send it with that
// id.
bool answerHandshake(const receivedRequest& req, fakeMCPConnection& conn) {
    if (req.jsonRPCMethod == "initialize") {
        conn.write(sseAnswer(
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{},\"protocolVersion\":"
            "\"2024-11-05\",\"serverInfo\":{\"name\":\"fake\",\"version\":\"1\"}}}",
            fakeSessionID));
        return true;
    }
    if (req.jsonRPCMethod == "notifications/initialized") {
        // A notification expects no result, so it gets an empty 202 without a message.
        conn.write(httpAnswer(202, {}, ""));
        return true;
    }
    return false;
}

}  // namespace

void defaultScript(const receivedRequest& req, fakeMCPConnection& conn) {
    if (answerHandshake(req, conn)) return;
    if (req.jsonRPCMethod == "tools/list") {
        conn.write(sseAnswer("{\"id\":" + req.jsonRPCID +
                             ",\"jsonrpc\":\"2.0\",\"result\":" + std::string(fakeToolList) + "}"));
        return;
    }
    // Anything else is echoed, which lets a test see the exact parameters that reached the server.
    conn.write(echoParams(req));
}

// Only the handshake is handled here; tools/list reaches toolAnswer as well. Its string is written
// as it is, so it must be a complete HTTP answer, such as sseAnswer builds.
fakeMCPServer::script withTools(std::function<std::string(const receivedRequest&)> toolAnswer) {
    return
        [toolAnswer = std::move(toolAnswer)](const receivedRequest& req, fakeMCPConnection& conn) {
            if (answerHandshake(req, conn)) return;
            conn.write(toolAnswer(req));
        };
}

// Lets the kernel choose a port and closes the socket at once. Nothing reserves the number
// afterwards, so it is known to be free only at that moment.
unsigned short unusedPort() {
    unsigned short port = 0;
    ::close(listenOnLoopback(0, port));
    return port;
}

}  // namespace tavrin::testing
