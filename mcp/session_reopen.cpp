#include "mcp/session_reopen.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/string.hpp>
#include <utility>

#include "logging/log.hpp"
#include "mcp/client.hpp"
#include "metrics/counters.hpp"

namespace tavrin::mcp {

namespace asio = boost::asio;

namespace {

// Enough of a 400 body to hold the server's explanation.
constexpr std::size_t sniffBytes = 1024;

constexpr auto noticeInterval = std::chrono::minutes(1);

bool speaksOfSession(std::string_view text) {
    constexpr std::string_view word = "session";
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (boost::beast::iequals(text.substr(i, word.size()), word)) return true;
    }
    return false;
}

}  // namespace

void lostSessionProbe::onBody(std::string_view bytes) {
    if (status_ == 400 && start_.size() < sniffBytes) {
        start_.append(bytes.substr(0, sniffBytes - start_.size()));
    }
}

bool lostSessionProbe::lost() const {
    return status_ == 404 || (status_ == 400 && speaksOfSession(start_));
}

void lostSessionNotice::lost(std::string_view reopenOn) {
    using clock = std::chrono::steady_clock;
    const clock::rep now = clock::now().time_since_epoch().count();
    const clock::rep interval = std::chrono::duration_cast<clock::duration>(noticeInterval).count();
    clock::rep last = lastAt_.load(std::memory_order_relaxed);
    do {
        if (last != std::numeric_limits<clock::rep>::min() && now - last < interval) return;
    } while (!lastAt_.compare_exchange_weak(last, now, std::memory_order_relaxed));
    logging::logWarn("tavrin: mcp session lost; " + std::string(reopenOn) + " re-opens it");
}

asio::awaitable<reopenOutcome> sessionReopener::reopen(mcpClient& client, std::string lost) {
    return loops::waitAs<reopenOutcome>(
        [this, &client, lost = std::move(lost)](waiter w) { start(client, lost, std::move(w)); });
}

asio::awaitable<void> runHandshake(mcpClient* client, sessionReopener* self) {
    self->finish(*client, co_await client->openSession());
}

void sessionReopener::start(mcpClient& client, const std::string& lost, waiter done) {
    std::unique_lock lock(mutex_);
    if (std::string current = client.sessionID(); current != lost) {
        lock.unlock();
        loops::resume(std::move(done), {reopenOutcome::kind::reopened, std::move(current), {}});
        return;
    }
    if (running_) {
        waiters_.push_back(std::move(done));
        return;
    }
    const auto now = clock::now();
    if (lastStart_ && now - *lastStart_ < interval_) {
        reopenOutcome outcome;
        if (lastFailure_) outcome = {reopenOutcome::kind::failed, {}, lastFailure_};
        lock.unlock();
        loops::resume(std::move(done), std::move(outcome));
        return;
    }
    running_ = true;
    lastStart_ = now;
    asio::any_io_executor loop = done.loop;
    waiters_.push_back(std::move(done));
    lock.unlock();
    asio::co_spawn(loop, runHandshake(&client, this), asio::detached);
}

void sessionReopener::finish(mcpClient& client, base::result<std::string> opened) {
    reopenOutcome outcome;
    std::vector<waiter> waiting;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        if (opened) {
            client.setSessionID(*opened);
            lastFailure_.reset();
            outcome = {reopenOutcome::kind::reopened, *opened, {}};
        } else {
            lastFailure_ = opened.error();
            outcome = {reopenOutcome::kind::failed, {}, opened.error()};
        }
        waiting = std::move(waiters_);
        waiters_.clear();
    }
    if (opened) {
        // Counted on the loop the handshake ran on.
        metrics::recordSessionReopen();
        logging::logInfo("tavrin: mcp session reopened", {{"session", shownSession(*opened)}});
    }
    for (waiter& done : waiting)
        loops::resume(std::move(done), outcome);
}

}  // namespace tavrin::mcp
