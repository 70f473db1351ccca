// One started stdio MCP server, from its start to its reaping: its stdout
// read into lines for the channel, its stderr logged at a bounded rate
// ("tavrin: mcp stderr", 1,000 lines at once, then 100 a second), the lines
// for it written from a queue that is bounded in bytes (its stdout is not
// read while the queue is over the bound, and the channel hears when that
// lasts), its stop order (stdin closed, 5 s, SIGTERM, 5 s, SIGKILL, 5 s),
// and its exit: its process group and cgroup killed, it reaped, its pipes
// drained, its cgroup removed.
//
// Thread rules: everything on the home loop the child was started on; a
// stop waiter is resumed on its own loop.
#pragma once

#include <sys/types.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loops/cross_loop_wait.hpp"
#include "mcp/stdio/call_table.hpp"
#include "mcp/stdio/line_reader.hpp"
#include "mcp/stdio/stdio_server.hpp"
#include "mcp/stdio/token_bucket.hpp"

namespace tavrin::mcp {

class serverChild;

// What a child tells its channel: its stdout's lines (lineEvents), and
// these. The calls decide which queued lines still go out.
class childEvents : public lineEvents {
  public:
    virtual ~childEvents() = default;
    virtual const callTable& callsInFlight() const = 0;
    // Its stdout ended while it runs on.
    virtual void closedOutput(serverChild& c) = 0;
    // Its queue stayed over the bound for the limit.
    virtual void notReading(serverChild& c) = 0;
    // It exited and was reaped, its pipes drained (status() says how).
    virtual void gone(serverChild& c) = 0;
};

class serverChild : public std::enable_shared_from_this<serverChild> {
  public:
    struct limits {
        std::size_t messageBytes;  // the longest stdout line taken whole
        std::size_t queueBytes;    // the queue's bound
        std::chrono::milliseconds fullLimit;
    };

    // Takes over a started process and reads it; events is kept until the
    // child is gone.
    static std::shared_ptr<serverChild> run(const boost::asio::any_io_executor& home,
                                            const serverProcess& process, limits l,
                                            std::shared_ptr<childEvents> events);
    serverChild(const boost::asio::any_io_executor& home, const serverProcess& process, limits l,
                std::shared_ptr<childEvents> events);

    // A line (ending in "\n") for the server, of call id or of none; dropped
    // once its stdin is closed.
    void send(std::string line, std::optional<std::int64_t> id);
    // The lines of calls that ended leave the queue.
    void dropEnded();
    // Begins the stop order, once.
    void stop();
    // SIGKILL to its process group.
    void kill() noexcept;
    // Resumes w with true once it is gone and its cgroup removed, or false
    // when the stop order gave up on it.
    void whenStopped(loops::waiter<bool> w);

    pid_t pid() const noexcept { return pid_; }
    const std::string& status() const noexcept { return status_; }
    bool exited() const noexcept { return exited_; }
    bool finished() const noexcept { return finished_; }
    bool stopping() const noexcept { return stopStage_ != 0; }
    std::size_t queuedBytes() const noexcept { return queue_.bytes(); }

    // The channel's own notes on this server: whether its session opened,
    // and why the channel gave it up while it still ran.
    bool sessionOpen = false;
    std::optional<std::string> failure;

  private:
    void start();
    void writeNext();
    bool queueFull() const noexcept;
    void pauseReading();
    void resumeReading();
    void readOutput();
    void readErrors();
    void logStderr(std::string_view line);
    void endErrors();
    void logDropped();
    void onExit();
    void finish();
    void releaseCgroup(int triesLeft);
    void nextStopStep();
    void settle(bool gone);

    struct errorLines;

    pid_t pid_;
    boost::asio::posix::stream_descriptor exitFD_;
    boost::asio::posix::stream_descriptor input_;
    boost::asio::posix::stream_descriptor output_;
    boost::asio::posix::stream_descriptor errors_;
    std::string cgroup_;  // empty without one
    limits limits_;
    std::shared_ptr<childEvents> events_;
    boost::asio::steady_timer grace_;
    boost::asio::steady_timer fullTimer_;
    boost::asio::steady_timer stopTimer_;

    writeQueue queue_;
    bool inputClosed_ = false;
    bool readPaused_ = false;

    static constexpr std::size_t readChunk = 64 * 1024;
    std::array<char, readChunk> outBuf_{};
    std::array<char, readChunk> errBuf_{};
    lineReader outLines_;
    lineReader errLines_;
    tokenBucket errRate_;
    std::uint64_t errDropped_ = 0;
    std::chrono::steady_clock::time_point lastDropped_;

    bool exited_ = false;
    bool outputDone_ = false;
    bool errorsDone_ = false;
    bool finished_ = false;
    std::optional<bool> settled_;  // true: gone; false: given up
    std::string status_;
    // The stop order: 0 not begun, 1 stdin closed, 2 SIGTERM sent, 3 SIGKILL sent.
    int stopStage_ = 0;
    std::vector<loops::waiter<bool>> stopWaiters_;
};

// Log lines show at most this much of a line the server wrote.
inline constexpr std::size_t shownBytes = 1024;

}  // namespace tavrin::mcp
