// Runs the real tavrin binary for end-to-end tests: spawns it with a chosen
// environment, collects its standard error line by line, sends signals and
// reaps it. Also small raw-socket HTTP helpers for talking to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::testing {

// A TCP socket in the LISTEN state: its local address ("127.0.0.1", "::")
// and port.
struct listeningSocket {
    std::string address;
    unsigned short port;
    bool operator==(const listeningSocket&) const = default;
};

// The listening TCP sockets the process pid holds open: its descriptors'
// socket inodes matched against the kernel's tables in /proc/PID/net.
std::vector<listeningSocket> listeningSockets(pid_t pid);

// An established TCP connection of a process: its ports and how many bytes
// it has received but not yet read.
struct heldConnection {
    unsigned short localPort;
    unsigned short remotePort;
    std::size_t unread;
};
std::vector<heldConnection> heldConnections(pid_t pid);

// How many bytes the loopback TCP socket from localPort to remotePort has
// received and not yet read, asked of the kernel for that one socket (sock
// diag), so quick enough to ask after every byte a test sends; nullopt
// when there is no such socket.
std::optional<std::size_t> unreadOn(unsigned short localPort, unsigned short remotePort);

// Polls until done() holds; false on time-out. For what another process
// does without telling anyone: binding, closing, reading from a socket.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until pid listens on address; its port, or 0 on time-out. A server
// told to listen on port 0 is found this way, so no test guesses a port.
unsigned short waitForListeningPort(pid_t pid, std::string_view address,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Waits until pid no longer listens on port; false on time-out.
bool waitUntilNotListening(pid_t pid, unsigned short port,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Waits until pid has read every byte that arrived on its connections to
// peerPort; false on time-out. Bytes written on loopback are in the peer's
// queue once the write returns, so a writer calling this after each write
// knows that the pieces reached the reader one by one.
bool waitUntilReadFrom(pid_t pid, unsigned short peerPort,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"), or -1.
long statusKB(pid_t pid, std::string_view field);

// How many event-loop threads (named tavrin-loop-N) pid runs.
std::size_t loopThreads(pid_t pid);

// The "gateway listening" line without the loop attributes that a gateway
// started with this process's affinity mask and no TAVRIN_LOOPS logs at its
// end: " loops=N from=affinity" with N the mask's CPUs, or " loops=N
// from=cgroup" with fewer (a CPU quota). Unchanged when it ends otherwise.
std::string withoutDefaultLoops(std::string_view line);

// A blocking TCP connection to address:port (127.0.0.1 unless given; an
// IPv6 address such as ::1 too): the socket, or -1.
int connectLoopback(unsigned short port, const char* address = "127.0.0.1");

class tavrinProcess {
  public:
    // Starts `tavrin <args...>` with exactly env (plus PATH) in its environment;
    // with a launcher, `launcher... tavrin <args...>`, the launcher found on
    // PATH and ending by exec-ing the rest of its arguments (taskset -c 0).
    tavrinProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                  std::vector<std::string> launcher = {});
    ~tavrinProcess();  // kills the process if it still runs

    // Waits until a standard-error line contains text; returns that line.
    std::optional<std::string> waitForLine(
        std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<std::string> lines() const;
    std::string errText() const;  // all of standard error so far
    std::string outText() const;  // all of standard output so far
    void signal(int sig);
    // Waits for the exit; the exit status, or -1 on time-out, 128+N for signal N.
    // After an exit, lines(), errText() and outText() hold all the process wrote.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    pid_t pid() const noexcept { return pid_; }

  private:
    void readInto(int fd, std::string* into);

    pid_t pid_ = -1;
    int errFD_ = -1;
    int outFD_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    std::thread outReader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string err_;
    std::string out_;
};

// Starts tavrin serve against mcpURL, listening on 127.0.0.1:0 unless
// extraEnv names TAVRIN_LISTEN, and waits until it listens on 127.0.0.1;
// extra entries are added to the environment.
struct runningGateway {
    unsigned short port;
    std::unique_ptr<tavrinProcess> process;
};
runningGateway startGateway(const std::string& mcpURL,
                            std::map<std::string, std::string> extraEnv = {});

// Sends raw bytes to address:port and reads until the peer closes or one
// whole HTTP answer (by Content-Length) has arrived.
std::string rawExchange(unsigned short port, std::string_view bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(35),
                        const char* address = "127.0.0.1");
// Sends all of bytes on the socket fd; false when the peer stops taking them.
bool sendAll(int fd, std::string_view bytes);
// Reads from the socket fd as rawExchange does; leaves it open.
std::string readAnswer(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(35));
// POSTs body to path with Connection: close; returns the whole answer.
std::string post(unsigned short port, std::string_view path, std::string_view body);
// The body of an HTTP answer (after the blank line).
std::string bodyOf(std::string_view answer);
// The answer with the Date header's value, and an X-Request-Id the gateway
// minted (32 hex digits), replaced by "-".
std::string withoutDate(std::string_view answer);
// The log line with its time stamp (first 20 bytes) checked and dropped,
// and a minted request id (id= and 32 hex digits) written id=-.
std::string withoutStamp(std::string_view line);

}  // namespace tavrin::testing
