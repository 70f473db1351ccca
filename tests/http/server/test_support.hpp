// A server on 127.0.0.1 with two loops and the test routes, and a blocking
// raw-socket client that reads answers byte for byte.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include "http/server/server.hpp"

namespace tavrin::http::testing {

// Holds a request in its handler until open() is called.
class gate {
  public:
    void waitEntered();
    void open();
    // For the handler: blocks the coroutine until open().
    boost::asio::awaitable<void> pass(response& res);

  private:
    std::mutex mutex_;
    boost::asio::steady_timer* timer_ = nullptr;
    std::promise<void> entered_;
};

// Routes: /healthz ("ok", an immediate handler), /echo (the body back, no
// Content-Type), /checked (/echo behind a head check that answers 403 for
// X-Refuse and throws for X-Throw), /inspect (method, path, query, version, headers and body
// length as text), /status (status from the query, with a stray
// Content-Length), /close (asks to close), /throw (throws), /throw-now (an
// immediate handler that throws), /thread (the serving thread's id), /gate
// (waits on the gate).
class testServer {
  public:
    explicit testServer(std::size_t loops = 2);
    ~testServer();

    unsigned short port() const { return server_.port(); }
    void shutdown() { server_.shutdown(); }
    gate& requestGate() { return gate_; }
    // Returns once every loop has run what was posted to it before the call.
    void drainPosted();

  private:
    gate gate_;
    loops::eventLoops loops_;
    server server_;
};

routeTable testRoutes(gate& g);

class rawClient {
  public:
    rawClient();  // a socket not yet connected
    explicit rawClient(unsigned short port);
    ~rawClient();
    rawClient(const rawClient&) = delete;
    rawClient& operator=(const rawClient&) = delete;

    void connect(unsigned short port);
    void send(std::string_view bytes);
    // Ends the sending side (the server reads end of stream).
    void endSending();
    // One answer: the head, then Content-Length bytes of body (none for 1xx,
    // HEAD when headOnly, 204 and 304); without Content-Length, all bytes
    // until the server closes.
    std::string readAnswer(bool headOnly = false);
    // Everything until the server closes.
    std::string readToClose();
    // True when the server has closed (read gives 0) with nothing unread.
    bool closedByServer();

  private:
    bool fill();  // reads more into pending_; false at end of stream

    int fd_ = -1;
    std::string pending_;
};

// Sends the log to a pipe while it lives, then back to standard error.
class logCapture {
  public:
    logCapture();
    ~logCapture();
    logCapture(const logCapture&) = delete;
    logCapture& operator=(const logCapture&) = delete;

    // Blocks until the log holds a whole line and returns the first one.
    std::string firstLine();
    // Ends the capture and returns everything logged.
    std::string finish();

  private:
    bool readMore();

    int pipe_[2] = {-1, -1};
    std::string text_;
};

// Waits until thread tid (0 while not yet known) sleeps on a futex, as a
// thread waiting on a latch, mutex or condition does, or done is ready;
// false when neither comes within 5 s. Where a thread is meant to stay
// waiting, this is the sign that it waits, and a ready done that it did not.
bool waitUntilAsleepOrDone(const std::atomic<pid_t>& tid, const std::future<void>& done);

// The answer with the Date header's value replaced by "X".
std::string withoutDate(std::string answer);

}  // namespace tavrin::http::testing
