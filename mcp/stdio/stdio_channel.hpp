// The MCP stdio transport: one JSON-RPC message per line on the server's
// standard input and output, the server a child process the gateway starts
// (stdio_server.hpp). Many exchanges are in flight at once on the one pipe;
// answers are matched to them by id, in whatever order they come. Writes
// are queued, so a server that stops reading makes exchanges wait, up to
// their limit, and never blocks a loop; while the queue is over its bound
// the server's output is not read, and when that lasts the server is given
// up ("mcp server not reading its input") and killed. The server's own
// requests are answered ("ping" with an empty result, anything else with
// -32601), its stderr lines are logged at a bounded rate, and lines that
// are no JSON-RPC message are skipped and logged. A server that closes its
// stdout and runs on is given up ("mcp server closed its output") and
// stopped in order. When the server exits, every waiting and later
// exchange fails with "mcp server exited: exit status N" (or "signal N");
// with restart set, the command is started again, at most once a second,
// with a new handshake, and exchanges that arrive meanwhile wait for it.
// Exchanges in flight when the server died are never sent again. The
// lines read are line_reader.hpp's, the calls and the write queue
// call_table.hpp's, the running server server_child.hpp's.
//
// Thread rules: the channel lives on one loop, its home: the pipes are Asio
// descriptors of that loop, and every piece of its state (the calls in
// flight, the write queue, the server's state) is touched only there, so it
// needs no lock. exchange() may be called on any loop: it posts the message
// home and the caller is resumed on its own loop with the answer. start()
// and stop() run on the home loop, which must outlive the server (the
// parent-death signal follows the thread that started it).
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mcp/answer_reader.hpp"
#include "mcp/input_policy.hpp"
#include "mcp/message_kind.hpp"

namespace tavrin::mcp {

inline constexpr std::size_t defaultQueueBytes = 16 << 20;

struct stdioOptions {
    std::string command;             // as written, for the log lines
    std::vector<std::string> words;  // the command split into its words
    bool restart = false;            // start the server again when it exits
    // The longest message taken from the server, as one line without its "\n".
    std::size_t messageBytes = defaultMaxMessageBytes;
    // What may wait to be written to the server before its output is no
    // longer read (so that its own requests add no more replies), and how
    // long that may last before the server is given up (the client's call
    // limit, which newStdioMCPClient hands down).
    std::size_t queueBytes = defaultQueueBytes;
    std::chrono::milliseconds fullLimit = std::chrono::seconds(30);
    // What the server's own requests are answered (the client's, which
    // newStdioMCPClient hands down).
    inputPolicy answers{};
};

// The session's handshake on a freshly started server, made through the
// channel's own exchange().
class sessionOpener {
  public:
    virtual ~sessionOpener() = default;
    virtual boost::asio::awaitable<base::result<void>> open() = 0;
};

class stdioChannel {
  public:
    stdioChannel(boost::asio::any_io_executor home, stdioOptions options);
    ~stdioChannel();
    stdioChannel(const stdioChannel&) = delete;
    stdioChannel& operator=(const stdioChannel&) = delete;

    // Starts the server and opens the session with opener, which the channel
    // keeps for its restarts. Fails with "start mcp server: ..." or the
    // opener's error; the server may then still run: stop() it.
    boost::asio::awaitable<base::result<void>> start(std::unique_ptr<sessionOpener> opener);

    // Sends one framed message, a request with its id or a notification (id
    // unused), and gives the line that answers it, or the empty text for a
    // notification, which is answered once it is queued. Until the session
    // is open only the handshake's own methods ("initialize",
    // "notifications/initialized") pass; method is read before the first
    // suspension. Fails with "mcp server exited: ...", "mcp server: no
    // answer within Ns", "mcp server: answer longer than N bytes", or, when
    // a restart failed, "reopen session: ...".
    boost::asio::awaitable<base::result<std::string>> exchange(std::string message, std::int64_t id,
                                                               messageKind kind,
                                                               std::string_view method,
                                                               std::chrono::milliseconds limit);

    // Stops the server in order: its stdin closed, 5 s for it to exit, then
    // SIGTERM, 5 s more, then SIGKILL; it is reaped and never started again.
    // True when no server is left.
    boost::asio::awaitable<bool> stop();

    // The running server's pid, or -1; for log lines, from any thread.
    pid_t pid() const noexcept;
    const std::string& command() const noexcept;
    // The bound on one message line.
    std::size_t messageBytes() const noexcept;

    struct impl;

  private:
    std::shared_ptr<impl> impl_;
};

}  // namespace tavrin::mcp
