#include "face/session_table.hpp"

#include <sys/random.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "metrics/counters.hpp"

namespace tavrin::face {

namespace asio = boost::asio;

struct sessionTable::shard {
    sessionMap sessions;
    // Least recently used first: the sweep ends sessions from the front.
    std::list<const std::string*> idleOrder;
    bool sweeping = false;
    std::vector<faceStream*> streams;  // held on this loop, of any shard's sessions
};

namespace {

constexpr std::size_t randomBytes = 16;

// 128 bits from the kernel's generator, as 32 lower-case hex digits; then
// "-" and the shard in decimal.
std::string mintID(std::size_t shard) {
    std::array<unsigned char, randomBytes> bits{};
    std::size_t got = 0;
    while (got < bits.size()) {
        const ssize_t n = getrandom(bits.data() + got, bits.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string id;
    id.reserve(2 * randomBytes + 8);
    for (const unsigned char b : bits) {
        id += digits[b >> 4];
        id += digits[b & 0xf];
    }
    id += '-';
    id += std::to_string(shard);
    return id;
}

}  // namespace

void faceSession::relaying(std::string_view clientID, std::int64_t sentID) {
    relayed.emplace_back(clientID, sentID);
}

void faceSession::answered(std::string_view clientID) {
    for (auto it = relayed.begin(); it != relayed.end(); ++it) {
        if (it->first == clientID) {
            *it = std::move(relayed.back());
            relayed.pop_back();
            return;
        }
    }
}

std::optional<std::int64_t> faceSession::sentAs(std::string_view clientID) const {
    for (auto it = relayed.rbegin(); it != relayed.rend(); ++it)
        if (it->first == clientID) return it->second;
    return std::nullopt;
}

sessionTable::sessionTable(loops::eventLoops& loops, sessionLimits limits)
    : loops_(loops), limits_(limits) {
    shards_.reserve(loops.size());
    for (std::size_t i = 0; i < loops.size(); ++i)
        shards_.push_back(std::make_unique<shard>());
}

sessionTable::~sessionTable() = default;

std::optional<std::size_t> sessionTable::loopOf(const asio::io_context& context) const noexcept {
    for (std::size_t i = 0; i < loops_.size(); ++i)
        if (&loops_.at(i) == &context) return i;
    return std::nullopt;
}

std::optional<std::size_t> sessionTable::shardOf(std::string_view sessionID) const noexcept {
    const std::size_t dash = sessionID.find('-');
    if (dash != 2 * randomBytes || dash + 1 >= sessionID.size()) return std::nullopt;
    std::size_t index = 0;
    const char* last = sessionID.data() + sessionID.size();
    const auto [end, ec] = std::from_chars(sessionID.data() + dash + 1, last, index);
    if (ec != std::errc{} || end != last || index >= shards_.size()) return std::nullopt;
    return index;
}

std::optional<std::string> sessionTable::open(std::size_t at, downstreamRevision revision) {
    std::size_t now = count_.load(std::memory_order_relaxed);
    do {
        if (now >= limits_.maxSessions) return std::nullopt;
    } while (!count_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    shard& where = *shards_[at];
    std::string id = mintID(at);
    auto [placed, fresh] = where.sessions.try_emplace(
        id, faceSession{revision, std::chrono::steady_clock::now(), {}, {}});
    placed->second.idleOrder = where.idleOrder.insert(where.idleOrder.end(), &placed->first);
    metrics::recordFaceSession(true);
    if (!where.sweeping) {
        where.sweeping = true;
        asio::co_spawn(loops_.at(at), sweep(shared_from_this(), &where), asio::detached);
    }
    return id;
}

faceSession* sessionTable::use(std::size_t at, std::string_view sessionID) {
    shard& where = *shards_[at];
    const auto found = where.sessions.find(sessionID);
    if (found == where.sessions.end()) return nullptr;
    faceSession& session = found->second;
    session.lastUsed = std::chrono::steady_clock::now();
    where.idleOrder.splice(where.idleOrder.end(), where.idleOrder, session.idleOrder);
    return &session;
}

bool sessionTable::end(std::size_t at, std::string_view sessionID) {
    shard& where = *shards_[at];
    const auto found = where.sessions.find(sessionID);
    if (found == where.sessions.end()) return false;
    endAt(where, found);
    return true;
}

void sessionTable::endAt(shard& where, sessionMap::iterator at) {
    if (const std::int32_t held = at->second.streamLoop; held >= 0) {
        const auto loop = static_cast<std::size_t>(held);
        asio::post(loops_.at(loop), [table = shared_from_this(), loop, id = at->first] {
            table->endStream(loop, id);
        });
    }
    where.idleOrder.erase(at->second.idleOrder);
    where.sessions.erase(at);
    count_.fetch_sub(1, std::memory_order_relaxed);
    metrics::recordFaceSession(false);
}

asio::awaitable<void> sessionTable::sweep(std::shared_ptr<sessionTable> table, shard* where) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!where->sessions.empty()) {
        tick.expires_after(std::chrono::seconds(1));
        co_await tick.async_wait(asio::use_awaitable);
        const auto cutoff = std::chrono::steady_clock::now() - table->limits_.idle;
        while (!where->idleOrder.empty()) {
            const auto oldest = where->sessions.find(*where->idleOrder.front());
            if (oldest->second.lastUsed > cutoff) break;
            // A session whose stream is open is in use.
            if (oldest->second.streamLoop >= 0) {
                oldest->second.lastUsed = std::chrono::steady_clock::now();
                where->idleOrder.splice(where->idleOrder.end(), where->idleOrder,
                                        oldest->second.idleOrder);
                continue;
            }
            table->endAt(*where, oldest);
        }
    }
    where->sweeping = false;
}

void sessionTable::holdStream(std::size_t at, faceStream& stream) {
    shards_[at]->streams.push_back(&stream);
    metrics::recordFaceStream(true);
}

void sessionTable::dropStream(std::size_t at, faceStream& stream) {
    std::erase(shards_[at]->streams, &stream);
    metrics::recordFaceStream(false);
}

void sessionTable::notified(std::string_view message) {
    for (std::size_t i = 0; i < loops_.size(); ++i)
        asio::post(loops_.at(i), [table = shared_from_this(), i, text = std::string(message)] {
            table->deliver(i, text);
        });
}

void sessionTable::deliver(std::size_t at, const std::string& message) {
    for (faceStream* s : shards_[at]->streams) {
        if (s->ended) continue;
        const std::size_t before = s->queued.size();
        s->queued += "id: ";
        s->queued += std::to_string(s->nextEventID++);
        s->queued += "\ndata: ";
        // A line break inside JSON is only white space.
        for (const char c : message)
            s->queued += c == '\n' || c == '\r' ? ' ' : c;
        s->queued += "\n\n";
        if (s->queued.size() > maxQueuedBytes) {
            s->queued.resize(before);
            s->ended = true;
            s->out->abort();
        }
        s->wake->cancel();
    }
}

void sessionTable::endStream(std::size_t at, std::string_view sessionID) {
    for (faceStream* s : shards_[at]->streams) {
        if (s->sessionID != sessionID) continue;
        s->ended = true;
        s->wake->cancel();
    }
}

}  // namespace tavrin::face
