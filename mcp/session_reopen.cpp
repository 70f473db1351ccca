#include "mcp/session_reopen.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/string.hpp>
#include <utility>

#include "logging/log.hpp"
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
        // Keeps the total at the cap: with 1000 bytes held, a 100-byte chunk adds 24.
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

namespace {

// Starts the handshake on the loop of the exchange that asked first.
struct startHandshake {
    reopenTarget* target;
    sessionReopener* self;
    void operator()(const asio::any_io_executor& loop) const;
};

// Within the interval: a failure stands; a success is not repeated.
struct standingOutcome {
    reopenOutcome operator()(reopenOutcome last) const {
        if (last.what == reopenOutcome::kind::failed) return last;
        return {};
    }
};

// A session that a handshake has replaced already needs none of its own.
struct replacedSince {
    std::string lost;
    bool operator()(const reopenOutcome& last) const {
        return last.what == reopenOutcome::kind::reopened && last.sessionID != lost;
    }
};

}  // namespace

asio::awaitable<void> runHandshake(reopenTarget* target, sessionReopener* self) {
    auto opened = co_await target->open();
    if (!opened) {
        self->flight_.settle({reopenOutcome::kind::failed, {}, std::move(opened.error())});
        co_return;
    }
    std::string session = target->sessionID();
    // Counted on the loop the handshake ran on.
    metrics::recordSessionReopen();
    logging::logInfo("tavrin: mcp session reopened", {{"session", shownSession(session)}});
    self->flight_.settle({reopenOutcome::kind::reopened, std::move(session), {}});
}

void startHandshake::operator()(const asio::any_io_executor& loop) const {
    asio::co_spawn(loop, runHandshake(target, self), asio::detached);
}

asio::awaitable<reopenOutcome> sessionReopener::reopen(reopenTarget& target, std::string lost) {
    if (std::string current = target.sessionID(); current != lost)
        co_return reopenOutcome{reopenOutcome::kind::reopened, std::move(current), {}};
    const startHandshake start{&target, this};
    replacedSince met{std::move(lost)};
    const standingOutcome standing;
    co_return co_await flight_.wait(start, standing, std::move(met));
}

std::string shownSession(std::string_view sessionID) {
    return std::string(sessionID.substr(0, 16)) + "...";
}

}  // namespace tavrin::mcp
