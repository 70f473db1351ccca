// Re-opening an MCP session that the server has forgotten, for instance
// because it restarted. One handshake at a time for the whole process: every
// exchange that meets the same lost session, on any loop, waits for that one
// handshake and is then sent once more with the new identifier. A new
// handshake starts at most once a second. Without re-opening, a lost session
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

// Passes an answer on to the reader while watching for the two ways servers
// say they do not know the session: status 404, or status 400 with a body
// that speaks of a session.
class lostSessionProbe final : public http::bodySink {
  public:
    explicit lostSessionProbe(http::bodySink& reader) : reader_(reader) {}

    void onHead(const http::responseHead& head) override;
    bool onBody(std::string_view bytes) override;
    bool lost() const;

  private:
    http::bodySink& reader_;
    unsigned status_ = 0;
    std::string start_;  // the first bytes of a 400 answer's body
};

// Without re-opening, a lost session shows only as failing queries: this
// says so in the log, at most once a minute for the whole process.
// Thread rules: lost() may run on any number of loops at once.
class lostSessionNotice {
  public:
    void lost();

  private:
    // steady_clock ticks of the last warning; the lowest value for none yet.
    std::atomic<std::chrono::steady_clock::rep> lastAt_{
        std::numeric_limits<std::chrono::steady_clock::rep>::min()};
};

struct reopenOutcome {
    enum class kind {
        reopened,  // sessionID holds the identifier to send the exchange with
        failed,    // failure holds the handshake's error
        notNow,    // a handshake started less than a second ago: the answer stands
    };
    kind what = kind::notNow;
    std::string sessionID;
    std::optional<base::error> failure;
};

class sessionReopener {
  public:
    // Waits until the session lost has been replaced: at once when another
    // exchange replaced it already, otherwise by the handshake in flight or
    // a new one.
    boost::asio::awaitable<reopenOutcome> reopen(mcpClient& client, std::string lost);

  private:
    using waiter = loops::waiter<reopenOutcome>;

    friend boost::asio::awaitable<void> runHandshake(mcpClient* client, sessionReopener* self);

    void start(mcpClient& client, const std::string& lost, waiter done);
    void finish(mcpClient& client, base::result<std::string> opened);

    std::mutex mutex_;
    bool running_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastStart_;
    std::optional<base::error> lastFailure_;
    std::vector<waiter> waiters_;
};

}  // namespace tavrin::mcp
