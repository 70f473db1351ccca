// The downstream sessions of /mcp, tavrin's own: each lives on the loop
// whose shard it was opened in (the loop that answered its initialize), and
// its identifier names that loop, so a request that lands on any loop knows
// where its session is without asking anyone. A shard is touched only on its
// own loop, so nothing here takes a lock; the one shared value is the count
// of sessions (an atomic, changed only when a session opens or ends), which
// bounds them all. A session not used for the idle time ends; each shard
// sweeps its own once a second while it has any.
//
// A session's own stream (GET) is held on the loop of the connection it
// came on, which may be another: each loop keeps the streams it holds, and a
// notification of the server's is posted to every loop, which writes it to
// each of its streams as an event with the stream's next id. A stream whose
// reader lets more than maxQueuedBytes wait is closed. Ending a session
// ends its stream, on the stream's loop.
//
// Thread rules: construct off the loops, as a shared pointer; notified from
// any thread; everything else on the loop of the shard named, as its
// comments say.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "face/downstream_revision.hpp"
#include "http/message.hpp"
#include "loops/event_loops.hpp"
#include "mcp/notification_hook.hpp"

namespace tavrin::face {

inline constexpr std::chrono::seconds defaultIdle{1800};
inline constexpr std::size_t defaultMaxSessions = 10000;

struct sessionLimits {
    std::chrono::seconds idle = defaultIdle;
    std::size_t maxSessions = defaultMaxSessions;
};

// One client's session.
struct faceSession {
    downstreamRevision revision;
    std::chrono::steady_clock::time_point lastUsed;
    // The client's requests now with the server: the client's id as written
    // and the id tavrin sent it under; few at a time, so a short list,
    // whose room is kept from one request to the next.
    std::vector<std::pair<std::string, std::int64_t>> relayed;

    void relaying(std::string_view clientID, std::int64_t sentID);
    void answered(std::string_view clientID);
    // The id the client's request went under (the latest of that id), if
    // it is with the server.
    std::optional<std::int64_t> sentAs(std::string_view clientID) const;
    std::list<const std::string*>::iterator idleOrder;  // its place in its shard's order
    // The loop holding its stream (GET), or -1 when it has none open.
    std::int32_t streamLoop = -1;
};

// The most a stream's events may wait for a slow reader before it is closed.
inline constexpr std::size_t maxQueuedBytes = std::size_t{1} << 20;

// One session's stream, held by the handler writing it, on its loop.
struct faceStream {
    faceStream(std::string session, http::responseStream& to, boost::asio::steady_timer& timer)
        : sessionID(std::move(session)), out(&to), wake(&timer) {}

    std::string sessionID;
    http::responseStream* out;
    boost::asio::steady_timer* wake;  // cancelled when there is more to do
    std::string queued;               // events not yet written
    std::uint64_t nextEventID = 1;
    bool ended = false;
};

// Looks sessions up by a view of the identifier a request carries.
struct idHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept {
        return std::hash<std::string_view>{}(id);
    }
};
using sessionMap = std::unordered_map<std::string, faceSession, idHash, std::equal_to<>>;

// Held by a shared pointer: each shard's sweep keeps the table alive while
// its loop still holds it.
class sessionTable : public std::enable_shared_from_this<sessionTable>,
                     public mcp::notificationListener {
  public:
    sessionTable(loops::eventLoops& loops, sessionLimits limits);
    ~sessionTable();
    sessionTable(const sessionTable&) = delete;
    sessionTable& operator=(const sessionTable&) = delete;

    // The loop index whose io_context is context, or nullopt.
    std::optional<std::size_t> loopOf(const boost::asio::io_context& context) const noexcept;
    boost::asio::io_context& loop(std::size_t index) { return loops_.at(index); }
    // The shard an identifier names, or nullopt for one tavrin never minted.
    std::optional<std::size_t> shardOf(std::string_view sessionID) const noexcept;

    // On loop shard: a new session there, its identifier (128 random bits
    // and the shard); nullopt when maxSessions are open already.
    std::optional<std::string> open(std::size_t shard, downstreamRevision revision);
    // On loop shard: the session, marked used now; nullptr when it is unknown
    // or ended. The pointer holds until the loop next waits.
    faceSession* use(std::size_t shard, std::string_view sessionID);
    // On loop shard: ends the session; false when it is unknown or ended.
    bool end(std::size_t shard, std::string_view sessionID);

    std::size_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

    // On loop at: a stream held there from now on, until dropped.
    void holdStream(std::size_t at, faceStream& stream);
    void dropStream(std::size_t at, faceStream& stream);
    // Any thread: message written to every stream of every loop.
    void notified(std::string_view message) override;

  private:
    struct shard;
    // Ends, once a second, the shard's sessions idle for too long, until it
    // has none left.
    static boost::asio::awaitable<void> sweep(std::shared_ptr<sessionTable> table, shard* where);
    void endAt(shard& where, sessionMap::iterator at);
    // On loop at: the event for message on each of its streams.
    void deliver(std::size_t at, const std::string& message);
    // On loop at: the stream of the session ends.
    void endStream(std::size_t at, std::string_view sessionID);

    loops::eventLoops& loops_;
    sessionLimits limits_;
    std::vector<std::unique_ptr<shard>> shards_;
    std::atomic<std::size_t> count_{0};
};

}  // namespace tavrin::face
