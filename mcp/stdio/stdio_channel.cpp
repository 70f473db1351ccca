#include "mcp/stdio/stdio_channel.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <optional>
#include <utility>

#include "json/read.hpp"
#include "logging/log.hpp"
#include "loops/cross_loop_wait.hpp"
#include "loops/single_flight.hpp"
#include "mcp/server_request.hpp"
#include "mcp/stdio/call_table.hpp"
#include "mcp/stdio/line_reader.hpp"
#include "mcp/stdio/stdio_server.hpp"
#include "mcp/stdio/token_bucket.hpp"
#include "metrics/counters.hpp"

namespace tavrin::mcp {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;
using outcome = base::result<std::string>;
using callWaiter = loops::waiter<outcome>;

namespace {

// Log lines show at most this much of a line the server wrote.
constexpr std::size_t shownBytes = 1024;
constexpr std::size_t readChunk = 64 * 1024;
constexpr auto restartInterval = std::chrono::seconds(1);
constexpr auto stopStep = std::chrono::seconds(5);
// After the server exited, how long its stdout and stderr may stay open
// (held by a process outside its group) before the exit is taken as final.
constexpr auto drainGrace = std::chrono::seconds(1);
// A stdout that ends this long before the server's exit is seen is taken
// as closed by a server that goes on running.
constexpr auto closeGrace = std::chrono::milliseconds(250);
// How long what was killed in a server's cgroup may take to be gone before
// the cgroup is left behind: 250 tries, 20 ms apart.
constexpr auto cgroupRetry = std::chrono::milliseconds(20);
constexpr int cgroupTries = 250;
// The server's stderr lines logged: 100 a second, 1,000 at once.
constexpr double stderrPerSecond = 100;
constexpr double stderrBurst = 1000;
// Dropping is over when no line was dropped for this long.
constexpr auto dropsOver = std::chrono::seconds(1);

std::string_view shown(std::string_view line) {
    return line.substr(0, shownBytes);
}

constexpr std::array<std::string_view, 4> lineFields{"id", "method", "result", "error"};

}  // namespace

// One started server: its descriptors and what is read from them.
struct serverChild {
    serverChild(const asio::any_io_executor& home, const serverProcess& p, std::size_t messageBytes)
        : pid(p.pid),
          exitFD(home, p.pidFD),
          input(home, p.input),
          output(home, p.output),
          errors(home, p.errors),
          cgroup(p.cgroup),
          grace(home),
          fullTimer(home),
          outLines(messageBytes),
          errRate(stderrPerSecond, stderrBurst, clock::now()),
          stopTimer(home) {}

    pid_t pid;
    asio::posix::stream_descriptor exitFD;
    asio::posix::stream_descriptor input;
    asio::posix::stream_descriptor output;
    asio::posix::stream_descriptor errors;
    std::string cgroup;  // empty without one
    asio::steady_timer grace;

    writeQueue queue;
    bool inputClosed = false;
    // While the queue is over its bound the server's output is not read,
    // so its own requests add no replies; it fails if that lasts.
    bool readPaused = false;
    asio::steady_timer fullTimer;

    std::array<char, readChunk> outBuf{};
    std::array<char, readChunk> errBuf{};
    lineReader outLines;
    // Each stderr line is logged cut to its first KiB; the rest is read past.
    lineReader errLines{shownBytes};
    tokenBucket errRate;
    std::uint64_t errDropped = 0;
    clock::time_point lastDropped;

    bool sessionOpen = false;
    bool exited = false;
    bool outputDone = false;
    bool errorsDone = false;
    bool drained() const noexcept { return outputDone && errorsDone; }
    bool finished = false;
    bool settled = false;  // finished, and its cgroup removed
    std::string status;
    // Why the channel gave the server up while it still ran, for the calls.
    std::optional<std::string> failure;

    // The stop order: 0 not begun, 1 stdin closed, 2 SIGTERM sent, 3 SIGKILL
    // sent, 4 given up.
    int stopStage = 0;
    asio::steady_timer stopTimer;
    std::vector<loops::waiter<bool>> stopWaiters;
};

struct stdioChannel::impl : std::enable_shared_from_this<impl> {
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
        if (child) {
            child->queue.dropEnded(calls);
            resumeReading(child);
        }
        armDeadline();
    }

    // --- writing ---

    void queueLine(std::string message, std::optional<std::int64_t> id) {
        if (!child || child->inputClosed) return;
        message += '\n';
        child->queue.push(std::move(message), id);
        if (!child->queue.writing()) writeNext(child);
    }

    // Everything queued goes out in one write, but for the calls that have
    // ended meanwhile.
    void writeNext(const std::shared_ptr<serverChild>& c) {
        if (c->inputClosed) {
            c->queue.clear();
            return;
        }
        const std::string& buffer = c->queue.gather(calls);
        if (buffer.empty()) return;
        asio::async_write(
            c->input, asio::buffer(buffer),
            [self = shared_from_this(), c](const boost::system::error_code& ec, std::size_t) {
                if (ec) {
                    // The server closed its stdin or died: its exit says the rest.
                    c->queue.clear();
                    self->resumeReading(c);
                    return;
                }
                self->writeNext(c);
                self->resumeReading(c);
            });
    }

    bool queueFull(const serverChild& c) const noexcept {
        return c.queue.bytes() > options.queueBytes;
    }

    // Reading stops with the queue over its bound; the server fails when it
    // has not taken enough of it for the call limit.
    void pauseReading(const std::shared_ptr<serverChild>& c) {
        c->readPaused = true;
        c->fullTimer.expires_after(options.fullLimit);
        c->fullTimer.async_wait(
            [self = shared_from_this(), c](const boost::system::error_code& ec) {
                if (ec != asio::error::operation_aborted) self->notReading(c);
            });
    }

    void resumeReading(const std::shared_ptr<serverChild>& c) {
        if (!c->readPaused || c->finished || (queueFull(*c) && !c->inputClosed)) return;
        c->readPaused = false;
        c->fullTimer.cancel();
        readOutput(c);
    }

    void notReading(const std::shared_ptr<serverChild>& c) {
        if (c->finished || c->exited) return;
        logging::logError(
            "tavrin: mcp server not reading",
            {{"pid", std::to_string(c->pid)}, {"queued", std::to_string(c->queue.bytes())}});
        giveUp(c, "mcp server not reading its input");
        signalServer(c->pid, SIGKILL);
    }

    // The server is no longer spoken to: the calls sent to it fail with why,
    // and later ones fail or wait for its successor.
    void giveUp(const std::shared_ptr<serverChild>& c, std::string why) {
        if (c->failure) return;
        c->failure = std::move(why);
        if (child == c) {
            state = phase::down;
            downReason = *c->failure;
        }
        failCalls(false, base::error(base::errorKind::transport, *c->failure));
    }

    // --- reading ---

    void readOutput(const std::shared_ptr<serverChild>& c) {
        c->output.async_read_some(
            asio::buffer(c->outBuf),
            [self = shared_from_this(), c](const boost::system::error_code& ec, std::size_t n) {
                if (ec) {
                    c->outputDone = true;
                    if (c->exited) {
                        if (c->drained()) self->childGone(c);
                        return;
                    }
                    c->grace.expires_after(closeGrace);
                    c->grace.async_wait([self, c](const boost::system::error_code& waited) {
                        if (waited != asio::error::operation_aborted && !c->exited)
                            self->closedOutput(c);
                    });
                    return;
                }
                self->takeOutput(c, std::string_view(c->outBuf.data(), n));
                if (self->queueFull(*c)) {
                    self->pauseReading(c);
                } else {
                    self->readOutput(c);
                }
            });
    }

    // A server that closed its stdout while it runs answers nothing more:
    // its calls fail now, and it is stopped in order.
    void closedOutput(const std::shared_ptr<serverChild>& c) {
        if (c->finished || c->stopStage != 0) return;
        logging::logError("tavrin: mcp server closed its output",
                          {{"pid", std::to_string(c->pid)}});
        giveUp(c, "mcp server closed its output");
        beginStop(c);
    }

    // What the server's stdout and stderr readers hand on.
    struct outputLines final : lineEvents {
        explicit outputLines(impl& channel) : self(channel) {}
        void onLine(std::string& line) override { self.takeLine(line); }
        void onOverlong(std::size_t bytes, std::string_view head,
                        std::optional<std::int64_t> id) override {
            self.overlongLine(bytes, head, id);
        }
        impl& self;
    };

    struct errorLines final : lineEvents {
        explicit errorLines(serverChild& server) : c(server) {}
        void onLine(std::string& line) override { logStderr(c, line); }
        void onOverlong(std::size_t, std::string_view head, std::optional<std::int64_t>) override {
            logStderr(c, shown(head));
        }
        serverChild& c;
    };

    void takeOutput(const std::shared_ptr<serverChild>& c, std::string_view bytes) {
        outputLines sink(*this);
        c->outLines.take(bytes, sink);
    }

    void overlongLine(std::size_t bytes, std::string_view head, std::optional<std::int64_t> id) {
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
                if (!id.empty() && json::rawKind(id) != json::kind::null) answerRequest(id, method);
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

    // The server's own requests, answered on the pipe they came on.
    void answerRequest(std::string_view id, std::string_view method) {
        queueLine(serverRequestReply(id, method), std::nullopt);
    }

    void readErrors(const std::shared_ptr<serverChild>& c) {
        c->errors.async_read_some(
            asio::buffer(c->errBuf),
            [self = shared_from_this(), c](const boost::system::error_code& ec, std::size_t n) {
                if (ec) {
                    c->errorsDone = true;
                    endErrors(*c);
                    if (c->exited && c->drained()) self->childGone(c);
                    return;
                }
                takeErrors(*c, std::string_view(c->errBuf.data(), n));
                self->readErrors(c);
            });
    }

    // At most stderrPerSecond lines a second are logged. How many were not
    // is logged once the dropping is over: before the first line logged a
    // second or more after the last one dropped, or when stderr ends.
    static void logStderr(serverChild& c, std::string_view line) {
        const auto now = clock::now();
        if (!c.errRate.take(now)) {
            ++c.errDropped;
            c.lastDropped = now;
            return;
        }
        if (now - c.lastDropped >= dropsOver) logDropped(c);
        logging::logInfo("tavrin: mcp stderr", {{"line", line}});
    }

    // The last line, even without its "\n", and what was dropped.
    static void endErrors(serverChild& c) {
        errorLines sink(c);
        c.errLines.end(sink);
        logDropped(c);
    }

    static void logDropped(serverChild& c) {
        if (c.errDropped == 0) return;
        logging::logInfo("tavrin: mcp stderr dropped", {{"lines", std::to_string(c.errDropped)}});
        c.errDropped = 0;
    }

    static void takeErrors(serverChild& c, std::string_view bytes) {
        errorLines sink(c);
        c.errLines.take(bytes, sink);
    }

    // --- the server's life ---

    base::result<void> launch() {
        auto started = startServer(options.words);
        if (!started) return std::unexpected(std::move(started.error()));
        auto c = std::make_shared<serverChild>(home, *started, options.messageBytes);
        child = c;
        childPID.store(c->pid, std::memory_order_relaxed);
        state = phase::opening;
        readOutput(c);
        readErrors(c);
        c->exitFD.async_wait(asio::posix::stream_descriptor::wait_read,
                             [self = shared_from_this(), c](const boost::system::error_code& ec) {
                                 if (ec != asio::error::operation_aborted) self->exited(c);
                             });
        return {};
    }

    // The server is a zombie: what is left of its group goes, then it is
    // reaped; its last lines may still be in the pipes.
    void exited(const std::shared_ptr<serverChild>& c) {
        signalServer(c->pid, SIGKILL);
        killCgroup(c->cgroup);
        c->status = reapServer(c->pid);
        c->exited = true;
        if (c->drained()) {
            childGone(c);
            return;
        }
        c->grace.expires_after(drainGrace);
        c->grace.async_wait([self = shared_from_this(), c](const boost::system::error_code& ec) {
            if (ec != asio::error::operation_aborted) self->childGone(c);
        });
    }

    void childGone(const std::shared_ptr<serverChild>& c) {
        if (c->finished) return;
        c->finished = true;
        c->grace.cancel();
        c->fullTimer.cancel();
        c->stopTimer.cancel();
        boost::system::error_code ignored;
        c->exitFD.close(ignored);
        c->input.close(ignored);
        c->output.close(ignored);
        c->errors.close(ignored);
        endErrors(*c);
        const bool wasOpen = child == c && c->sessionOpen;
        if (child == c) {
            child.reset();
            childPID.store(-1, std::memory_order_relaxed);
            state = phase::down;
        }
        const std::string pid = std::to_string(c->pid);
        if (stopping) {
            logging::logInfo("tavrin: mcp server stopped", {{"pid", pid}, {"status", c->status}});
        } else {
            logging::logError("tavrin: mcp server exited", {{"pid", pid}, {"status", c->status}});
        }
        downReason = c->failure.value_or("mcp server exited: " + c->status);
        failCalls(false, base::error(base::errorKind::transport, downReason));
        releaseCgroup(c, cgroupTries);
        if (wasOpen && canRestart()) scheduleRestart();
    }

    // The server's cgroup is removed once what was killed in it is gone;
    // then the server is settled and a stop waiting for it ends.
    void releaseCgroup(const std::shared_ptr<serverChild>& c, int triesLeft) {
        killCgroup(c->cgroup);
        if (!removeCgroup(c->cgroup) && triesLeft > 0) {
            c->grace.expires_after(cgroupRetry);
            c->grace.async_wait(
                [self = shared_from_this(), c, triesLeft](const boost::system::error_code&) {
                    self->releaseCgroup(c, triesLeft - 1);
                });
            return;
        }
        c->settled = true;
        for (loops::waiter<bool>& w : c->stopWaiters)
            loops::resume(std::move(w), true);
        c->stopWaiters.clear();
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
        if (child) signalServer(child->pid, SIGKILL);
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

    // The stop order, one step each stopStep: stdin closed, SIGTERM,
    // SIGKILL, then it is given up; childGone ends it.
    void beginStop(const std::shared_ptr<serverChild>& c) {
        if (c->stopStage != 0 || c->finished) return;
        c->stopStage = 1;
        c->inputClosed = true;
        boost::system::error_code ignored;
        c->input.close(ignored);
        nextStopStep(c);
    }

    void nextStopStep(const std::shared_ptr<serverChild>& c) {
        c->stopTimer.expires_after(stopStep);
        c->stopTimer.async_wait(
            [self = shared_from_this(), c](const boost::system::error_code& ec) {
                if (ec == asio::error::operation_aborted || c->finished) return;
                if (c->stopStage == 3) {
                    c->stopStage = 4;
                    for (loops::waiter<bool>& w : c->stopWaiters)
                        loops::resume(std::move(w), false);
                    c->stopWaiters.clear();
                    return;
                }
                signalServer(c->pid, c->stopStage == 1 ? SIGTERM : SIGKILL);
                ++c->stopStage;
                self->nextStopStep(c);
            });
    }

    asio::awaitable<bool> stopInOrder() {
        stopping = true;
        restartTimer.cancel();
        failCalls(true, base::error(base::errorKind::transport, downText()));
        if (!child) co_return true;
        const std::shared_ptr<serverChild> c = child;
        beginStop(c);
        if (c->settled) co_return true;
        if (c->stopStage == 4) co_return false;
        serverChild* const waited = c.get();
        const auto enlist = [waited](loops::waiter<bool> w) {
            waited->stopWaiters.push_back(std::move(w));
        };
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
    const bool handshake = method == "initialize" || method == "notifications/initialized";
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
