// The process's event loops: a fixed set of single-threaded io_contexts, by
// default one per CPU the process may really use (loop_count.hpp), each run
// by a thread of its own. Everything a loop serves (connections, client
// transfers, timers) stays on that loop, so nothing on the request path
// takes a lock.
//
// Thread rules: construct, start, stop and join from one non-loop thread (the
// process entry); at(i) hands out a loop for work to be posted or spawned on.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>

namespace tavrin::loops {

// The constructor ignores SIGPIPE process-wide; the loop threads block
// asynchronous signals, so SIGINT and SIGTERM go to the other threads.
class eventLoops {
  public:
    // count 0 means processLoopCount().
    explicit eventLoops(std::size_t count = 0);
    ~eventLoops();  // stops and joins
    eventLoops(const eventLoops&) = delete;
    eventLoops& operator=(const eventLoops&) = delete;

    std::size_t size() const noexcept;
    boost::asio::io_context& at(std::size_t i);
    // Runs each loop on its own thread until stop(); loops with no work stay up.
    void start();
    void stop();
    void join();

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace tavrin::loops
