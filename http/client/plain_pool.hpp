// The keep-alive connections of one event loop's plain-HTTP hops, an
// io_context service found by of(executor) like the curl loop. A connection
// comes back only after its answer was read to its end, with the time it may
// stay idle; before one is handed out again it is checked, and one that has
// idled longer or has anything to read (stray bytes, EOF, an error) is closed
// instead, so it is never reused. One that stays idle past its time is
// closed within a second of it by a timer of the pool's, so the pool
// shrinks after a burst; that timer's wait does not count as the
// io_context's work, so a loop with nothing else to do still runs out of it
// (and then closes them when it next runs). The pool also
// watches the deadlines of the hops in progress with one timer, armed for the
// earliest, so a hop's reads and writes arm none; a hop that ends leaves it
// armed, and when it goes off before any deadline it arms for the next (or
// none), so hops one after another arm it about once per time limit. Its
// wait does not count as the io_context's work either. All members run on
// the one thread that runs the io_context.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/client/answer_parser.hpp"
#include "http/message.hpp"

namespace tavrin::http::outbound {

// One TCP connection and what its exchanges reuse: the gzip inflater, the
// small room an answer's first bytes are received into as the wait for them
// ends and, only while they wait, the part of a request the socket did not
// take at once and the part of an answer the parser cannot take yet (a head
// not yet whole).
class plainConnection {
  public:
    plainConnection(boost::asio::io_context& context, std::string key);
    plainConnection(const plainConnection&) = delete;
    plainConnection& operator=(const plainConnection&) = delete;

    const std::string& key() const { return key_; }

    using socketType = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                        boost::asio::io_context::executor_type>;

    socketType socket;
    // Only a connection that has carried a gzip answer holds its state.
    gzipInflater inflater;
    boost::beast::flat_buffer buffer;
    // A wait for the answer is a receive into this room rather than a bare
    // wait for readability: Asio then reads when the socket turns readable
    // and, when that read empties the socket, starts the next receive
    // without re-arming its readiness (one epoll_ctl fewer per exchange).
    // Most answers fit; the rest of a larger one is read into the pool's room.
    std::array<char, 512> waitRoom;
    std::string unsent;
    // Idle in the pool, it is not handed out from this time on.
    std::chrono::steady_clock::time_point reusableUntil;

  private:
    std::string key_;  // the host and port it was opened to
};

class plainPool;

// The deadline of one hop in progress, registered with its loop's pool for
// as long as it lives. When it passes, the connection it watches is closed,
// which ends whatever the hop waits on; the hop then sees passed().
class hopDeadline {
  public:
    using clock = std::chrono::steady_clock;

    hopDeadline(plainPool& pool, clock::time_point at);
    hopDeadline(const hopDeadline&) = delete;
    hopDeadline& operator=(const hopDeadline&) = delete;
    ~hopDeadline();

    // The connection to close when the deadline passes, or nullptr.
    void watch(plainConnection* connection) { connection_ = connection; }
    bool passed() const { return passed_; }
    clock::time_point at() const { return at_; }

  private:
    friend class plainPool;

    plainPool& pool_;
    clock::time_point at_;
    plainConnection* connection_ = nullptr;
    bool passed_ = false;
    hopDeadline* earlier_ = nullptr;  // the pool's list, earliest first
    hopDeadline* later_ = nullptr;
};

class plainPool : public boost::asio::execution_context::service {
  public:
    static const boost::asio::execution_context::id id;

    explicit plainPool(boost::asio::io_context& context);
    plainPool(const plainPool&) = delete;
    plainPool& operator=(const plainPool&) = delete;
    ~plainPool() override;

    // The pool of the io_context whose executor ex is, created on first use;
    // nullptr when ex is another kind of executor.
    static plainPool* of(const boost::asio::any_io_executor& ex);
    const std::shared_ptr<const bool>& aliveToken() const { return alive_; }

    // The most recently idle connection to the key `to` that has stayed
    // quiet and within its idle bound at now, or nullptr.
    std::unique_ptr<plainConnection> take(std::string_view to,
                                          std::chrono::steady_clock::time_point now);
    // A new, unopened connection to the key `to`.
    std::unique_ptr<plainConnection> fresh(std::string to);
    // A connection whose last answer was read to its end, for a later hop
    // within idleFor from now; one with no time to idle is closed.
    void give(std::unique_ptr<plainConnection> connection, std::chrono::seconds idleFor);

    boost::asio::ip::tcp::resolver& resolver() { return resolver_; }
    // Room for inflated bytes, valid until the loop next runs something else.
    std::span<char> inflateSpace() { return inflated_; }
    // Where a request's head is written, valid until the loop next runs
    // something else.
    std::string& headText() { return headText_; }
    // Room an answer is read into and parsed from in place, valid until the
    // loop next runs something else: a connection waits for its answer to
    // be readable holding no read buffer of its own, then reads what is
    // there into this room and parses it before anything else runs.
    std::span<char> readSpace() { return read_; }
    // Where an answer's head forms, its fields' strings kept from one answer
    // to the next, valid until the loop next runs something else: a head is
    // parsed only once it is whole, and handed on at once.
    responseHead& headSpace() { return head_; }

  private:
    friend class hopDeadline;

    struct idleList {
        std::string key;
        std::vector<std::unique_ptr<plainConnection>> connections;
    };

    void shutdown() override;
    void enlist(hopDeadline& d);
    void unlist(hopDeadline& d);
    void arm(hopDeadline::clock::time_point at);
    void expire();
    void armIdleClose(std::chrono::steady_clock::time_point at);
    void closeIdle();

    boost::asio::io_context& context_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::steady_timer timer_;
    bool armed_ = false;
    hopDeadline::clock::time_point armedFor_;
    hopDeadline* earliest_ = nullptr;
    hopDeadline* latest_ = nullptr;
    std::vector<idleList> idle_;
    std::size_t idleCount_ = 0;
    boost::asio::steady_timer idleTimer_;
    bool idleArmed_ = false;
    std::chrono::steady_clock::time_point idleArmedFor_;
    bool stopped_ = false;
    std::array<char, 16384> inflated_{};
    std::array<char, 16384> read_{};
    std::string headText_;
    responseHead head_;
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace tavrin::http::outbound
