// The curl multi handle of one event loop, private to the HTTP client. It is
// an io_context service, so it lives and dies with its loop; all its members
// run on the one thread that runs that io_context. Curl's sockets sit in a
// private level-triggered epoll set watched through the loop, so data curl
// leaves unread is still reported, and connections are reused through the
// multi handle's connection cache. A connection that goes back to the cache
// stays in the set, so reusing it costs no epoll_ctl; curl opens and closes
// its sockets through the loop, which thereby knows when one is gone.
//
// An idle cached connection on which anything arrives (a byte, EOF, an
// error) is never reused: whatever came is no answer to a request not yet
// sent. The set is looked at before every call into curl that may pick a
// cached connection, and such a socket is retired: its number is made to
// name a socket that reads as closed, so curl's liveness check discards the
// connection and closes it through the loop.
//
// A transfer sends its request once. Curl sends a request again on another
// connection when the reused one it went out on ended before any answer
// byte (rewinding the body first, which the client refuses); a request of
// which no byte was written may go again, but once any byte was, the
// transfer ends instead, with resendRefused set.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin::http::outbound {

class curlLoop : public boost::asio::execution_context::service {
  public:
    static const boost::asio::execution_context::id id;

    explicit curlLoop(boost::asio::io_context& context);
    curlLoop(const curlLoop&) = delete;
    curlLoop& operator=(const curlLoop&) = delete;
    ~curlLoop() override;

    // The loop of the io_context whose executor ex is, created on first use;
    // nullptr when ex is another kind of executor.
    static curlLoop* of(const boost::asio::any_io_executor& ex);
    // Expires when the service goes.
    const std::shared_ptr<const bool>& aliveToken() const { return alive_; }

    // An easy handle, from the pool when one is free. A pooled handle keeps
    // the options of its last transfer: the caller sets every one it uses.
    CURL* acquire();
    // Gives a handle that is no longer in a transfer back to the pool.
    void release(CURL* easy);

    // How long a connection to `to` (a proxy or an origin) may idle and
    // still be reused, as its server last said (idleReuseBound).
    std::chrono::seconds idleBound(std::string_view to) const;
    void setIdleBound(std::string_view to, std::chrono::seconds bound);

    // How a transfer ended: curl's result, and why its last attempt to open
    // a socket failed (0 when it succeeded), which curl does not keep.
    struct transferEnd {
        CURLcode code = CURLE_OK;
        int socketErrno = 0;
        bool resendRefused = false;
    };

    // Runs the configured transfer to its end.
    boost::asio::awaitable<transferEnd> perform(CURL* easy);

  private:
    using doneHandler = boost::asio::any_completion_handler<void(transferEnd)>;
    struct performInitiation;

    // A transfer in progress; curl hands it to onOpenSocket.
    struct runningTransfer {
        doneHandler handler;
        curlLoop* loop = nullptr;
        CURL* easy = nullptr;
        int socketErrno = 0;
        // What curl had written (CURLINFO_REQUEST_SIZE: a tunnel's CONNECT
        // too) when the request last began to go out; -1 before it first did.
        long sendingFrom = -1;
        // Since then a connection was opened; bytes of the request had gone
        // out on the one given up.
        bool reopened = false;
        bool written = false;
        bool resendRefused = false;
    };

    void shutdown() override;
    void start(CURL* easy, doneHandler handler);
    void complete(CURL* easy, CURLcode code);
    void watch();
    void processReady();
    void collectDone();
    void onTimeout(std::uint64_t generation);

    // Curl's callbacks never throw: a failure (no memory) fails the
    // transfer, or every transfer of the multi handle, as curl's contract has it.
    static int onSocket(CURL* easy, curl_socket_t s, int what, void* self, void* known) noexcept;
    static int onTimer(CURLM* multi, long timeoutMS, void* self) noexcept;
    static curl_socket_t onOpenSocket(void* transfer, curlsocktype purpose,
                                      curl_sockaddr* address) noexcept;
    static int onCloseSocket(void* self, curl_socket_t s) noexcept;
    static int onRequestStart(void* transfer, char*, char*, int, int) noexcept;

    // What the epoll set and curl know of one descriptor, indexed by its number.
    struct socketWatch {
        std::uint32_t events = 0;  // the events registered in the set
        bool inSet = false;
        bool wanted = false;    // curl waits for one of the events
        bool ownClose = false;  // curl closes it through onCloseSocket
    };
    socketWatch& watchOf(curl_socket_t s);
    void setEvents(curl_socket_t s, socketWatch& w, std::uint32_t events);
    void leaveSet(curl_socket_t s, socketWatch& w);
    void retire(curl_socket_t s, socketWatch& w);

    boost::asio::io_context& context_;
    CURLM* multi_ = nullptr;
    int epollFD_ = -1;
    // One end of a socket pair whose other end is closed: it reads as EOF.
    int closedEnd_ = -1;
    boost::asio::posix::stream_descriptor epollWatch_;
    boost::asio::steady_timer timer_;
    std::uint64_t timerGeneration_ = 0;
    bool watching_ = false;
    bool stopped_ = false;
    std::unordered_map<CURL*, runningTransfer> transfers_;
    std::vector<CURL*> pool_;
    std::vector<socketWatch> sockets_;
    // The gateway speaks to one server, so this stays short.
    std::vector<std::pair<std::string, std::chrono::seconds>> idleBounds_;
    // Expires when the service goes, so a thread's cached pointer to it is
    // never trusted after its io_context has been destroyed.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace tavrin::http::outbound
