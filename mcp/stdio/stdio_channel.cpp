#include "mcp/stdio/stdio_channel.hpp"

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>

#include "json/read.hpp"
#include "logging/log.hpp"
#include "loops/cross_loop_wait.hpp"
#include "loops/single_flight.hpp"
#include "mcp/stdio/call_table.hpp"
#include "mcp/stdio/line_reader.hpp"
#include "mcp/stdio/server_child.hpp"
#include "mcp/stdio/stdio_server.hpp"
#include "metrics/counters.hpp"

namespace tavrin::mcp {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;
using outcome = base::result<std::string>;
using callWaiter = loops::waiter<outcome>;

namespace {

constexpr auto restartInterval = std::chrono::seconds(1);

std::string_view shown(std::string_view line) {
    return line.substr(0, shownBytes);
}

constexpr std::array<std::string_view, 4> lineFields{"id", "method", "result", "error"};

}  // namespace

// The session over the running server (server_child.hpp), its phases and
// restarts, and the calls waiting for answers (call_table.hpp).
struct stdioChannel::impl : std::enable_shared_from_this<impl>, childEvents {
    impl(asio::any_io_executor h, stdioOptions o)
        : home(std::move(h)), options(std::move(o)), deadlineTimer(home), restartTimer(home) {}

    enum class phase { idle, opening, open, down };

    asio::any_io_executor home;
    stdioOptions options;
    std::unique_ptr<sessionOpener> opener;
    std::shared_ptr<serverChild> child;
    std::atomic<pid_t> childPID{-1};
    phase state = phase::idle;
    bool stopping = false;
    bool restartPending = false;
    // One start at a time, each at least restartInterval after the last:
    // the first is start()'s, the others restarts.
    loops::singleFlight<base::result<void>> starts{restartInterval};
    std::string downReason;

    callTable calls;
    asio::steady_timer deadlineTimer;
    asio::steady_timer restartTimer;

    // --- exchanges ---

    // id is none for a notification; handshake tells the handshake's own
    // messages, which pass while the session is being opened.
    void submit(std::string message, std::optional<std::int64_t> id, bool handshake,
                std::chrono::milliseconds limit, callWaiter w) {
        const bool live = state == phase::open || state == phase::opening;
        if (!id) {
            // Only the handshake sends a notification, while the server is up.
            if (live) queueLine(std::move(message), std::nullopt);
            loops::resume(std::move(w), live ? outcome{}
                                             : outcome(std::unexpected(base::error(
                                                   base::errorKind::transport, downText()))));
            return;
        }
        const bool passes = state == phase::open || (state == phase::opening && handshake);
        const bool waits = state == phase::opening || (state == phase::down && canRestart());
        if (!passes && !waits) {
            loops::resume(
                std::move(w),
                outcome(std::unexpected(base::error(base::errorKind::transport, downText()))));
            return;
        }
        // Entered first: the write queue sends only the messages of calls
        // still waiting.
        if (passes) {
            if (calls.enter(*id, std::move(w), clock::now(), limit)) armDeadline();
            queueLine(std::move(message), id);
            return;
        }
        if (calls.enter(*id, std::move(w), clock::now(), limit, std::move(message))) armDeadline();
        // A server still being stopped restarts once it is gone.
        if (state == phase::down && !child) scheduleRestart();
    }

    std::string downText() const {
        return downReason.empty() ? std::string("mcp server: not running") : downReason;
    }

    bool canRestart() const { return options.restart && !stopping; }

    void finish(std::int64_t id, outcome result) { calls.finish(id, std::move(result)); }

    // Fails the calls sent to the server (held == false) or those held.
    void failCalls(bool held, const base::error& failure) {
        if (held) {
            calls.failHeld(failure);
        } else {
            calls.failSent(failure);
        }
    }

    void sendHeld() {
        for (auto& [id, message] : calls.takeHeld())
            queueLine(std::move(message), id);
    }

    void armDeadline() {
        const auto next = calls.nextDeadline();
        if (!next) {
            deadlineTimer.cancel();
            return;
        }
        deadlineTimer.expires_at(*next);
        deadlineTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec != asio::error::operation_aborted) self->expire();
        });
    }

    void expire() {
        calls.expire(clock::now());
        // A server that does not read would otherwise keep every message of
        // the calls that gave up on it.
        if (child) child->dropEnded();
        armDeadline();
    }

    void queueLine(std::string message, std::optional<std::int64_t> id) {
        if (!child) return;
        message += '\n';
        child->send(std::move(message), id);
    }

    // --- what the server does ---

    const callTable& callsInFlight() const override { return calls; }

    void onLine(std::string& line) override { takeLine(line); }

    void onOverlong(std::size_t bytes, std::string_view head,
                    std::optional<std::int64_t> id) override {
        logging::logError("tavrin: mcp stdout line too long",
                          {{"bytes", std::to_string(bytes)}, {"line", shown(head)}});
        if (id) {
            // The pipe drops the line before any reader sees it.
            finish(*id, std::unexpected(base::error(base::errorKind::transport,
                                                    "mcp server: answer longer than " +
                                                        std::to_string(options.messageBytes) +
                                                        " bytes")));
        }
    }

    // A line that answers a call is handed to it, moved from.
    void takeLine(std::string& line) {
        std::array<std::string_view, 4> found;
        json::fieldScan fields(lineFields, found);
        if (line.empty()) return;
        const auto type = json::scanRaw(line, fields);
        const auto [id, method, result, error] = found;
        if (type && *type == json::kind::object) {
            if (!method.empty()) {
                // The server's own requests, answered on the pipe they came on.
                if (!id.empty() && json::rawKind(id) != json::kind::null) {
                    queueLine(options.answers.reply(id, method), std::nullopt);
                } else if (id.empty()) {
                    options.answers.notifications()->tell(method, line);
                }
                return;
            }
            if (!result.empty() || !error.empty()) {
                const std::optional<std::int64_t> n = messageID(id);
                if (!n) return;
                if (!calls.contains(*n) || calls.held(*n)) return;
                finish(*n, outcome(std::move(line)));
                return;
            }
        }
        logging::logInfo("tavrin: mcp stdout skipped", {{"line", shown(line)}});
    }

    // A server that closed its stdout while it runs answers nothing more:
    // its calls fail now, and it is stopped in order.
    void closedOutput(serverChild& c) override {
        logging::logError("tavrin: mcp server closed its output",
                          {{"pid", std::to_string(c.pid())}});
        giveUp(c, "mcp server closed its output");
        c.stop();
    }

    // One whose queue stayed full is killed.
    void notReading(serverChild& c) override {
        logging::logError(
            "tavrin: mcp server not reading",
            {{"pid", std::to_string(c.pid())}, {"queued", std::to_string(c.queuedBytes())}});
        giveUp(c, "mcp server not reading its input");
        c.kill();
    }

    // The server is no longer spoken to: the calls sent to it fail with why,
    // and later ones fail or wait for its successor.
    void giveUp(serverChild& c, std::string why) {
        if (c.failure) return;
        c.failure = std::move(why);
        if (child.get() == &c) {
            state = phase::down;
            downReason = *c.failure;
        }
        failCalls(false, base::error(base::errorKind::transport, *c.failure));
    }

    void gone(serverChild& c) override {
        const bool wasOpen = child.get() == &c && c.sessionOpen;
        if (child.get() == &c) {
            child.reset();
            childPID.store(-1, std::memory_order_relaxed);
            state = phase::down;
        }
        const std::string pid = std::to_string(c.pid());
        if (stopping) {
            logging::logInfo("tavrin: mcp server stopped", {{"pid", pid}, {"status", c.status()}});
        } else {
            logging::logError("tavrin: mcp server exited", {{"pid", pid}, {"status", c.status()}});
        }
        downReason = c.failure.value_or("mcp server exited: " + c.status());
        failCalls(false, base::error(base::errorKind::transport, downReason));
        if (wasOpen && canRestart()) scheduleRestart();
    }

    // --- the server's life ---

    base::result<void> launch() {
        auto started = startServer(options.words);
        if (!started) return std::unexpected(std::move(started.error()));
        child = serverChild::run(home, *started,
                                 {options.messageBytes, options.queueBytes, options.fullLimit},
                                 shared_from_this());
        childPID.store(child->pid(), std::memory_order_relaxed);
        state = phase::opening;
        return {};
    }

    // What starts kicks off: a new server and its handshake, on home.
    static auto startOf(std::shared_ptr<impl> self, bool again) {
        return [self = std::move(self), again](const asio::any_io_executor&) {
            asio::co_spawn(self->home, opening(self, again), asio::detached);
        };
    }

    void scheduleRestart() {
        if (restartPending) return;
        restartPending = true;
        const auto at = starts.nextStart().value_or(clock::now());
        restartTimer.expires_at(at);
        restartTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            self->restartPending = false;
            if (ec == asio::error::operation_aborted || self->stopping) return;
            self->starts.kick(self->home, startOf(self, true));
        });
    }

    static asio::awaitable<void> opening(std::shared_ptr<impl> self, bool again) {
        auto opened = co_await self->openNew();
        if (again) self->reopened(opened);
        self->starts.settle(std::move(opened));
    }

    void reopened(const base::result<void>& opened) {
        if (opened) {
            // Counted as a lost HTTP session's new one is.
            metrics::recordSessionReopen();
            logging::logInfo(
                "tavrin: mcp session reopened",
                {{"command", options.command}, {"pid", std::to_string(childPID.load())}});
            return;
        }
        if (child) child->kill();
        logging::logError("tavrin: mcp reopen", {{"error", opened.error().message()}});
        // The calls were held for a server that ended: they fail as its pipe
        // did, whatever kept the new one from opening.
        failCalls(true, base::error("reopen session", opened.error(), base::errorKind::transport));
    }

    asio::awaitable<base::result<void>> firstStart() {
        const auto start = startOf(shared_from_this(), false);
        auto opened = co_await starts.wait(start);
        co_return opened;
    }

    // A new server and its handshake; the held calls go out once it is open.
    asio::awaitable<base::result<void>> openNew() {
        if (auto started = launch(); !started) {
            state = phase::down;
            co_return started;
        }
        auto opened = co_await opener->open();
        if (!opened) co_return opened;
        if (state != phase::opening)
            co_return std::unexpected(base::error(base::errorKind::transport, downText()));
        state = phase::open;
        child->sessionOpen = true;
        sendHeld();
        co_return base::result<void>{};
    }

    asio::awaitable<bool> stopInOrder() {
        stopping = true;
        restartTimer.cancel();
        failCalls(true, base::error(base::errorKind::transport, downText()));
        if (!child) co_return true;
        const std::shared_ptr<serverChild> c = child;
        c->stop();
        serverChild* const waited = c.get();
        const auto enlist = [waited](loops::waiter<bool> w) { waited->whenStopped(std::move(w)); };
        const bool gone = co_await loops::waitAs<bool>(enlist);
        co_return gone;
    }
};

stdioChannel::stdioChannel(asio::any_io_executor home, stdioOptions options)
    : impl_(std::make_shared<impl>(std::move(home), std::move(options))) {}

stdioChannel::~stdioChannel() = default;

asio::awaitable<base::result<void>> stdioChannel::start(std::unique_ptr<sessionOpener> opener) {
    impl_->opener = std::move(opener);
    return impl_->firstStart();
}

asio::awaitable<outcome> stdioChannel::exchange(std::string message, std::int64_t id,
                                                messageKind kind, std::string_view method,
                                                std::chrono::milliseconds limit) {
    const std::optional<std::int64_t> callID =
        kind == messageKind::request ? std::optional<std::int64_t>(id) : std::nullopt;
    const bool handshake = method == "initialize" || method == "notifications/initialized" ||
                           method == "server/discover";
    return loops::waitAs<outcome>([self = impl_, message = std::move(message), callID, handshake,
                                   limit](callWaiter w) mutable {
        asio::post(self->home, [self, message = std::move(message), callID, handshake, limit,
                                w = std::move(w)]() mutable {
            self->submit(std::move(message), callID, handshake, limit, std::move(w));
        });
    });
}

asio::awaitable<bool> stdioChannel::stop() {
    return impl_->stopInOrder();
}

pid_t stdioChannel::pid() const noexcept {
    return impl_->childPID.load(std::memory_order_relaxed);
}

const std::string& stdioChannel::command() const noexcept {
    return impl_->options.command;
}

std::size_t stdioChannel::messageBytes() const noexcept {
    return impl_->options.messageBytes;
}

}  // namespace tavrin::mcp
