// Re-opening an MCP session that the server has forgotten, for instance
// because it restarted. One handshake at a time for the whole process: every
// exchange that meets the same lost session, on any loop, waits for that one
// handshake and is then sent once more with the new identifier. A new
// handshake starts at most once an interval (a second unless the client is
// given another). Without re-opening, a lost session
// is only told in the log (lostSessionNotice).
//
// Thread rules: reopen() may run on any number of loops at once. Its state
// is guarded by one mutex that only this path takes, never a plain exchange;
// the handshake runs on the loop of the exchange that started it, and each
// waiter resumes on its own loop.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/client/client.hpp"
#include "loops/cross_loop_wait.hpp"

namespace tavrin::mcp {

class mcpClient;

// Watches an answer, shown its head and body as they arrive, for the two
// ways servers say they do not know the session: status 404, or status 400
// with a body that speaks of a session.
class lostSessionProbe {
  public:
    void onHead(const http::responseHead& head) noexcept { status_ = head.status; }
    void onBody(std::string_view bytes);
    bool lost() const;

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

class sessionReopener {
  public:
    using clock = std::chrono::steady_clock;

    // interval: the least time from one handshake's start to the next's.
    explicit sessionReopener(clock::duration interval = std::chrono::seconds(1))
        : interval_(interval) {}

    // Waits until the session lost has been replaced: at once when another
    // exchange replaced it already, otherwise by the handshake in flight or
    // a new one.
    boost::asio::awaitable<reopenOutcome> reopen(mcpClient& client, std::string lost);

  private:
    using waiter = loops::waiter<reopenOutcome>;

    friend boost::asio::awaitable<void> runHandshake(mcpClient* client, sessionReopener* self);

    void start(mcpClient& client, const std::string& lost, waiter done);
    void finish(mcpClient& client, base::result<std::string> opened);

    const clock::duration interval_;
    std::mutex mutex_;
    bool running_ = false;
    std::optional<clock::time_point> lastStart_;
    std::optional<base::error> lastFailure_;
    std::vector<waiter> waiters_;
};

}  // namespace tavrin::mcp
