// A scripted HTTP server on 127.0.0.1 for the client tests: every accepted
// connection runs the script on its own thread with blocking sockets, and
// every request read is recorded byte for byte. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::http::testing {

class fakeServer;

class fakeConnection {
  public:
    fakeConnection(fakeServer& server, int fd) : server_(server), fd_(fd) {}

    // One whole request (head and Content-Length body), or nullopt when the
    // peer closed first.
    std::optional<std::string> readRequest();
    void write(std::string_view bytes);
    // Blocks until the peer closes the connection.
    void waitForClose();
    // Ends the connection both ways: the peer reads EOF.
    void shutdown();

  private:
    fakeServer& server_;
    int fd_;
    std::string buffered_;
};

class fakeServer {
  public:
    using script = std::function<void(fakeConnection&)>;

    explicit fakeServer(script onConnection);
    fakeServer(const fakeServer&) = delete;
    fakeServer& operator=(const fakeServer&) = delete;
    ~fakeServer();

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(std::string_view path) const;
    int accepts() const { return accepts_.load(); }
    std::vector<std::string> requests() const;

  private:
    friend class fakeConnection;
    void acceptLoop();
    void record(std::string request);

    script script_;
    int listenFD_ = -1;
    unsigned short port_ = 0;
    std::atomic<int> accepts_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> connectionFDs_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

// A port on 127.0.0.1 that nothing listens on.
unsigned short unusedPort();

}  // namespace tavrin::http::testing
