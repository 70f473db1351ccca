#include "mcp/stdio/server_child.hpp"

#include <boost/asio/write.hpp>
#include <csignal>
#include <utility>

#include "logging/log.hpp"

namespace tavrin::mcp {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

namespace {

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

}  // namespace

// Each stderr line is logged cut to its first KiB; the rest is read past.
struct serverChild::errorLines final : lineEvents {
    explicit errorLines(serverChild& server) : c(server) {}
    void onLine(std::string& line) override { c.logStderr(line); }
    void onOverlong(std::size_t, std::string_view head, std::optional<std::int64_t>) override {
        c.logStderr(head.substr(0, shownBytes));
    }
    serverChild& c;
};

std::shared_ptr<serverChild> serverChild::run(const asio::any_io_executor& home,
                                              const serverProcess& process, limits l,
                                              std::shared_ptr<childEvents> events) {
    auto c = std::make_shared<serverChild>(home, process, l, std::move(events));
    c->start();
    return c;
}

serverChild::serverChild(const asio::any_io_executor& home, const serverProcess& process, limits l,
                         std::shared_ptr<childEvents> events)
    : pid_(process.pid),
      exitFD_(home, process.pidFD),
      input_(home, process.input),
      output_(home, process.output),
      errors_(home, process.errors),
      cgroup_(process.cgroup),
      limits_(l),
      events_(std::move(events)),
      grace_(home),
      fullTimer_(home),
      stopTimer_(home),
      outLines_(l.messageBytes),
      errLines_(shownBytes),
      errRate_(stderrPerSecond, stderrBurst, clock::now()) {}

void serverChild::start() {
    readOutput();
    readErrors();
    exitFD_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                           if (ec != asio::error::operation_aborted) self->onExit();
                       });
}

// --- writing ---

void serverChild::send(std::string line, std::optional<std::int64_t> id) {
    if (inputClosed_) return;
    queue_.push(std::move(line), id);
    if (!queue_.writing()) writeNext();
}

// Everything queued goes out in one write, but for the calls that have
// ended meanwhile.
void serverChild::writeNext() {
    if (inputClosed_) {
        queue_.clear();
        return;
    }
    const std::string& buffer = queue_.gather(events_->callsInFlight());
    if (buffer.empty()) return;
    asio::async_write(
        input_, asio::buffer(buffer),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            if (ec) {
                // Its stdin closed or it died: its exit says the rest.
                self->queue_.clear();
            } else {
                self->writeNext();
            }
            self->resumeReading();
        });
}

void serverChild::dropEnded() {
    queue_.dropEnded(events_->callsInFlight());
    resumeReading();
}

bool serverChild::queueFull() const noexcept {
    return queue_.bytes() > limits_.queueBytes;
}

// Reading stops with the queue over its bound, so the server's own requests
// add no replies; the channel hears when that lasts.
void serverChild::pauseReading() {
    readPaused_ = true;
    fullTimer_.expires_after(limits_.fullLimit);
    fullTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec != asio::error::operation_aborted && !self->finished_ && !self->exited_) {
            self->events_->notReading(*self);
        }
    });
}

void serverChild::resumeReading() {
    if (!readPaused_ || finished_ || (queueFull() && !inputClosed_)) return;
    readPaused_ = false;
    fullTimer_.cancel();
    readOutput();
}

// --- reading ---

void serverChild::readOutput() {
    output_.async_read_some(
        asio::buffer(outBuf_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            serverChild& c = *self;
            if (ec) {
                c.outputDone_ = true;
                if (c.exited_) {
                    if (c.errorsDone_) c.finish();
                    return;
                }
                c.grace_.expires_after(closeGrace);
                c.grace_.async_wait([self](const boost::system::error_code& waited) {
                    if (waited != asio::error::operation_aborted && !self->exited_ &&
                        !self->finished_ && self->stopStage_ == 0) {
                        self->events_->closedOutput(*self);
                    }
                });
                return;
            }
            c.outLines_.take(std::string_view(c.outBuf_.data(), n), *c.events_);
            if (c.queueFull()) {
                c.pauseReading();
            } else {
                c.readOutput();
            }
        });
}

void serverChild::readErrors() {
    errors_.async_read_some(
        asio::buffer(errBuf_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            serverChild& c = *self;
            if (ec) {
                c.errorsDone_ = true;
                c.endErrors();
                if (c.exited_ && c.outputDone_) c.finish();
                return;
            }
            errorLines sink(c);
            c.errLines_.take(std::string_view(c.errBuf_.data(), n), sink);
            c.readErrors();
        });
}

// At most stderrPerSecond lines a second are logged. How many were not is
// logged once the dropping is over: before the first line logged a second
// or more after the last one dropped, or when stderr ends.
void serverChild::logStderr(std::string_view line) {
    const auto now = clock::now();
    if (!errRate_.take(now)) {
        ++errDropped_;
        lastDropped_ = now;
        return;
    }
    if (now - lastDropped_ >= dropsOver) logDropped();
    logging::logInfo("tavrin: mcp stderr", {{"line", line}});
}

// The last line, even without its "\n", and what was dropped.
void serverChild::endErrors() {
    errorLines sink(*this);
    errLines_.end(sink);
    logDropped();
}

void serverChild::logDropped() {
    if (errDropped_ == 0) return;
    logging::logInfo("tavrin: mcp stderr dropped", {{"lines", std::to_string(errDropped_)}});
    errDropped_ = 0;
}

// --- its end ---

// The server is a zombie: what is left of its group and cgroup goes, then
// it is reaped; its last lines may still be in the pipes.
void serverChild::onExit() {
    kill();
    killCgroup(cgroup_);
    status_ = reapServer(pid_);
    exited_ = true;
    if (outputDone_ && errorsDone_) {
        finish();
        return;
    }
    grace_.expires_after(drainGrace);
    grace_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec != asio::error::operation_aborted) self->finish();
    });
}

void serverChild::finish() {
    if (finished_) return;
    finished_ = true;
    grace_.cancel();
    fullTimer_.cancel();
    stopTimer_.cancel();
    boost::system::error_code ignored;
    exitFD_.close(ignored);
    input_.close(ignored);
    output_.close(ignored);
    errors_.close(ignored);
    endErrors();
    events_->gone(*this);
    releaseCgroup(cgroupTries);
}

// The cgroup is removed once what was killed in it is gone; then the
// server is settled and a stop waiting for it ends.
void serverChild::releaseCgroup(int triesLeft) {
    killCgroup(cgroup_);
    if (!removeCgroup(cgroup_) && triesLeft > 0) {
        grace_.expires_after(cgroupRetry);
        grace_.async_wait([self = shared_from_this(), triesLeft](const boost::system::error_code&) {
            self->releaseCgroup(triesLeft - 1);
        });
        return;
    }
    settle(true);
    events_.reset();
}

void serverChild::kill() noexcept {
    signalServer(pid_, SIGKILL);
}

// --- the stop order ---

void serverChild::stop() {
    if (stopStage_ != 0 || finished_) return;
    stopStage_ = 1;
    inputClosed_ = true;
    boost::system::error_code ignored;
    input_.close(ignored);
    nextStopStep();
}

void serverChild::nextStopStep() {
    stopTimer_.expires_after(stopStep);
    stopTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        serverChild& c = *self;
        if (ec == asio::error::operation_aborted || c.finished_) return;
        if (c.stopStage_ == 3) {
            c.settle(false);
            return;
        }
        signalServer(c.pid_, c.stopStage_ == 1 ? SIGTERM : SIGKILL);
        ++c.stopStage_;
        c.nextStopStep();
    });
}

void serverChild::whenStopped(loops::waiter<bool> w) {
    if (settled_) {
        loops::resume(std::move(w), *settled_);
        return;
    }
    stopWaiters_.push_back(std::move(w));
}

void serverChild::settle(bool gone) {
    settled_ = gone;
    for (loops::waiter<bool>& w : stopWaiters_)
        loops::resume(std::move(w), gone);
    stopWaiters_.clear();
}

}  // namespace tavrin::mcp
