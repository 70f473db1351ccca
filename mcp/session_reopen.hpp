// Re-opening an MCP session that the server has forgotten, for instance
// because it restarted. One handshake at a time for the whole process
// (loops/single_flight.hpp): every exchange that meets the same lost
// session, on any loop, waits for that one handshake and is then sent once
// more with the new identifier. A new handshake starts at most once an
// interval (a second unless the client is given another); within it, the
// last failure stands. The handshake is the opener's (reopenTarget), not
// this file's. Without re-opening, a lost session is only told in the log
// (lostSessionNotice).
//
// Thread rules: reopen() may run on any number of loops at once; the
// flight's mutex is taken only on this path, never by a plain exchange; the
// handshake runs on the loop of the exchange that started it, and each
// waiter resumes on its own loop.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/client/client.hpp"
#include "loops/single_flight.hpp"
#include "mcp/stdio/stdio_channel.hpp"

namespace tavrin::mcp {

// Watches an answer, shown its head and body as they arrive, for the two
// ways servers say they do not know the session: status 404, or status 400
// with a body that speaks of a session.
class lostSessionProbe {
  public:
    void onHead(const http::responseHead& head) noexcept { status_ = head.status; }
    void onBody(std::string_view bytes);
    bool lost() const;
    // The answer's status; 0 before its head.
    unsigned status() const noexcept { return status_; }

  private:
    unsigned status_ = 0;
    std::string start_;  // the first bytes of a 400 answer's body
};

// Without re-opening, a lost session shows only as failing queries: this
// says so in the log, at most once a minute for the whole process, naming
// reopenOn, the setting that would re-open it.
// Thread rules: lost() may run on any number of loops at once.
class lostSessionNotice {
  public:
    void lost(std::string_view reopenOn);

  private:
    // steady_clock ticks of the last warning; the lowest value for none yet.
    std::atomic<std::chrono::steady_clock::rep> lastAt_{
        std::numeric_limits<std::chrono::steady_clock::rep>::min()};
};

struct reopenOutcome {
    enum class kind {
        reopened,  // sessionID holds the identifier to send the exchange with
        failed,    // failure holds the handshake's error
        notNow,    // a handshake started less than an interval ago: the answer stands
    };
    kind what = kind::notNow;
    std::string sessionID;
    std::optional<base::error> failure;
};

// A session identifier as log lines show it: its first 16 bytes and "...".
std::string shownSession(std::string_view sessionID);

// What opens a new session for the re-opener: open() makes the handshake
// and puts the new identifier in place before it returns.
class reopenTarget : public sessionOpener {
  public:
    // The identifier of the session open now.
    virtual std::string sessionID() const = 0;
};

class sessionReopener {
  public:
    using clock = std::chrono::steady_clock;

    // interval: the least time from one handshake's start to the next's.
    explicit sessionReopener(clock::duration interval = std::chrono::seconds(1))
        : flight_(interval) {}

    // Waits until the session lost has been replaced: at once when a
    // handshake replaced it already, otherwise by the handshake in flight or
    // a new one; within the interval of the last start, that handshake's
    // failure stands, and a success is not repeated (notNow).
    boost::asio::awaitable<reopenOutcome> reopen(reopenTarget& target, std::string lost);

  private:
    friend boost::asio::awaitable<void> runHandshake(reopenTarget* target, sessionReopener* self);

    loops::singleFlight<reopenOutcome> flight_;
};

}  // namespace tavrin::mcp
