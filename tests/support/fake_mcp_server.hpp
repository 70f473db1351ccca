// A scripted fake HTTP server for the tests, by default a well-behaved MCP
// server: a plain TCP server on 127.0.0.1 (one thread per connection,
// blocking sockets) that records the exact bytes of every request it reads
// and answers as the test's script says: raw bytes, delays, trickles, or a
// dropped connection. A script runs per request, or per connection when it
// reads the requests itself. Writes are sent at once (no Nagle delay).
// Plain http, or https with a given certificate.
//
// Thread rules: scripts run on the connection threads; the rest is safe to
// call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace tavrin::testing {

// The certificate chain and key (PEM files) a fake serves https with.
struct fakeTLS {
    std::string certFile;
    std::string keyFile;
};

struct receivedRequest {
    std::string raw;     // head and body, byte for byte
    std::string method;  // "POST"
    std::string target;  // "/mcp"
    std::string head;    // the head up to and including the blank line
    std::string body;
    std::string jsonRPCMethod;  // the body's "method" member, when it parses
    std::string jsonRPCID;      // the body's "id" member as written, "" when absent
    int connection = 0;         // which accepted connection carried it (1-based)

    // The value of the first header named name (case-insensitive), or "".
    std::string header(std::string_view name) const;
};

class fakeMCPServer;

// What a script can do on one accepted connection.
class fakeMCPConnection {
  public:
    fakeMCPConnection(fakeMCPServer& server, int fd, ssl_st* tls, int number)
        : server_(server), fd_(fd), tls_(tls), number_(number) {}

    // The next whole request (head and Content-Length body), recorded as it
    // is read; nullopt once the peer has closed. For connection scripts.
    std::optional<receivedRequest> readRequest();
    bool write(std::string_view bytes);
    // Writes bytes one at a time with a pause between them.
    bool trickle(std::string_view bytes, std::chrono::milliseconds pause);
    // Closes the connection after the answer (or instead of one).
    void close() { closeAfter_ = true; }
    // The same, with a reset instead of an orderly close: the peer reads
    // "connection reset by peer". A connection script returns after it.
    void reset();
    bool closing() const noexcept { return closeAfter_; }
    // Ends the connection both ways at once: the peer reads EOF.
    void shutdown();
    // Blocks until the peer's kernel has acknowledged every byte written and
    // the close that shutdown() sent, so they are there for the peer to read
    // (a write or shutdown that returned has only queued them: on a busy
    // machine loopback delivery can come later); false after five seconds.
    bool awaitDelivered() const;
    // Blocks until the peer closes the connection.
    void waitForClose();

  private:
    friend class fakeMCPServer;
    // readRequest that, when current is given, also takes the request script
    // in the same step as recording the request.
    std::optional<receivedRequest> nextRequest(
        std::function<void(const receivedRequest&, fakeMCPConnection&)>* current);

    fakeMCPServer& server_;
    int fd_;
    ssl_st* tls_;  // the connection's TLS session, or nullptr for plain TCP
    int number_;   // which accepted connection this is (1-based)
    std::string buffered_;
    bool closeAfter_ = false;
    bool resetting_ = false;
};

class fakeMCPServer {
  public:
    using script = std::function<void(const receivedRequest&, fakeMCPConnection&)>;
    using connectionScript = std::function<void(fakeMCPConnection&)>;

    // Answers with the default MCP behaviour (defaultScript) until setScript.
    // port 0 lets the kernel choose; a given port is rebound (a restart).
    explicit fakeMCPServer(unsigned short port = 0);
    // The same on https (HTTP/1.1 only), on a port the kernel chooses.
    explicit fakeMCPServer(const fakeTLS& tls);
    // Runs onConnection for each accepted connection, which reads the
    // requests itself; when it returns, the connection is shut down both
    // ways, and its descriptor is held until the server is destroyed so that
    // late bytes from the peer meet a shut socket rather than a reset.
    explicit fakeMCPServer(connectionScript onConnection);
    ~fakeMCPServer();

    unsigned short port() const noexcept { return port_; }
    std::string url(std::string_view path = "/mcp") const;

    void setScript(script s);
    std::vector<receivedRequest> requests() const;
    // The session's own stream, asked for by a GET for text/event-stream
    // without Last-Event-ID, is kept apart: such a GET is recorded here, not
    // in requests(), and answered by the stream script, by default with 405
    // (the server offers none).
    void setStreamScript(script s);
    std::vector<receivedRequest> streamRequests() const;
    bool waitForStreamRequests(std::size_t n, std::chrono::milliseconds timeout) const;
    std::size_t requestCount() const;
    int acceptedConnections() const noexcept { return accepted_.load(); }
    // Waits until at least n requests have arrived; false on time-out.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
    // Closes the listener and every open connection (a crash of the server).
    void stop();

  private:
    friend class fakeMCPConnection;
    void listen(unsigned short port);
    void acceptLoop();
    void serveConnection(int fd, int number);
    void answerRequests(fakeMCPConnection& conn);

    ssl_ctx_st* tls_ = nullptr;
    int listenFD_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<receivedRequest> requests_;
    std::vector<receivedRequest> streamRequests_;
    script streamScript_;
    std::vector<std::thread> connections_;
    std::vector<int> openFDs_;
    script script_;
    connectionScript onConnection_;  // when set, instead of script_
};

// A port on 127.0.0.1 that nothing listens on.
unsigned short unusedPort();

// The tool name of a tools/call body ("" for anything else).
std::string toolName(const receivedRequest& req);

// HTTP answer bytes with Content-Length; headers are "Name: value" lines.
std::string httpAnswer(int status, const std::vector<std::string>& headers, std::string_view body);
// A 200 event-stream answer carrying one JSON-RPC message as a data line.
std::string sseAnswer(std::string_view message, std::string_view sessionID = "");

// The default behaviour of a well-behaved server: "initialize" answered with
// session "sess-0123456789abcdef-fake", the notification with 202,
// "tools/list" with fakeToolList as its result, and "tools/call" with a text
// item echoing the call's params as JSON.
inline constexpr std::string_view fakeSessionID = "sess-0123456789abcdef-fake";
// Members in a server's order, not sorted.
inline constexpr std::string_view fakeToolList =
    R"({"tools":[{"name":"echo","inputSchema":{"type":"object","properties":{}},)"
    R"("description":"Echoes <params>"}]})";
void defaultScript(const receivedRequest& req, fakeMCPConnection& conn);
// A script that answers the handshake as defaultScript does and every tool
// call with toolAnswer(request), sent as the answer's raw bytes.
fakeMCPServer::script withTools(std::function<std::string(const receivedRequest&)> toolAnswer);

}  // namespace tavrin::testing
