#include "tests/support/tavrin_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavrin::testing {

// Returns -1 when the process is gone or has no such field. The colon test keeps a field from
// matching a longer name it begins. With "VmRSS" and the line "VmRSS:   5120 kB", stol skips the
// blanks and stops at the unit, giving 5120.
long statusKB(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

namespace {

// The inodes of the sockets among pid's open descriptors.
std::set<std::string> socketInodes(pid_t pid) {
    std::set<std::string> out;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        // A descriptor closed since the directory was listed fails here and is skipped.
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
            out.insert(target.substr(8, target.size() - 9));
    }
    return out;
}

// A local address of /proc/net/tcp(6) as text: the kernel writes the address
// as 32-bit words in host byte order, each as eight hexadecimal digits.
std::string addressText(const std::string& hex) {
    unsigned char bytes[16];
    // Eight digits make one word, an IPv4 address; 32 digits make four, an IPv6 address that fills
    // bytes exactly.
    const std::size_t words = hex.size() / 8;
    for (std::size_t w = 0; w < words; ++w) {
        const auto word = static_cast<std::uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
        std::memcpy(bytes + w * 4, &word, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(words == 1 ? AF_INET : AF_INET6, bytes, text, sizeof text);
    return text;
}

struct tcpEntry {
    std::string state;  // "0A" listening, "01" established
    std::string localAddress;
    unsigned short localPort;
    unsigned short remotePort;
    std::size_t unread;
};

// The port is already in host order, so it needs no ntohs: "0100007F:1F90" gives 8080.
unsigned short hexPort(const std::string& endpoint) {
    return static_cast<unsigned short>(
        std::stoul(endpoint.substr(endpoint.find(':') + 1), nullptr, 16));
}

// The TCP sockets of pid, from the kernel's tables of its network namespace.
std::vector<tcpEntry> tcpEntries(pid_t pid) {
    // The tables list the sockets of the whole namespace, so the inodes pick out those of pid. A
    // socket opened after this snapshot is left out until the next call.
    const std::set<std::string> inodes = socketInodes(pid);
    std::vector<tcpEntry> out;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            // sl local remote st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ...
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (!inodes.contains(inode) || local.find(':') == std::string::npos) continue;
            // The half of queues after the colon is the receive queue, which for an established
            // connection is the bytes not yet read: "00000000:0000001A" gives 26.
            out.push_back({state, addressText(local.substr(0, local.find(':'))), hexPort(local),
                           hexPort(remote),
                           std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16)});
        }
    }
    return out;
}

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep. A slow done() can overrun the deadline.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<listeningSocket> listeningSockets(pid_t pid) {
    std::vector<listeningSocket> out;
    for (const auto& e : tcpEntries(pid))
        if (e.state == "0A") out.push_back({e.localAddress, e.localPort});
    return out;
}

std::vector<heldConnection> heldConnections(pid_t pid) {
    std::vector<heldConnection> out;
    for (const auto& e : tcpEntries(pid))
        if (e.state == "01") out.push_back({e.localPort, e.remotePort, e.unread});
    return out;
}

// Asks the kernel about one loopback connection by its port pair, so no pid is needed. The result
// is the receive queue of the end bound to localPort; swapping the ports asks about the other end.
std::optional<std::size_t> unreadOn(unsigned short localPort, unsigned short remotePort) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) throw std::runtime_error("sock diag: " + std::string(std::strerror(errno)));
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up a single socket, so one recv takes the whole
    // answer.
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_sport = htons(localPort);
    ask.req.id.idiag_dport = htons(remotePort);
    ask.req.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    ask.req.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    // No cookie is known here, so the socket is matched by addresses and ports alone.
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    alignas(nlmsghdr) char answer[8192];
    // Stays -1 when the send fails, so that case ends in the same nullopt as a failed recv.
    ssize_t n = -1;
    if (::send(fd, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask))
        n = ::recv(fd, answer, sizeof answer, 0);
    ::close(fd);
    const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
    // An error message (ENOENT) when there is no such socket.
    if (n < 0 || !NLMSG_OK(head, static_cast<unsigned>(n)) ||
        head->nlmsg_type != SOCK_DIAG_BY_FAMILY)
        return std::nullopt;
    // The lookup falls back on a socket listening on localPort.
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
    // A listening socket has no peer and reports remote port 0, which this comparison turns away.
    if (found->id.idiag_dport != htons(remotePort)) return std::nullopt;
    return found->idiag_rqueue;
}

unsigned short waitForListeningPort(pid_t pid, std::string_view address,
                                    std::chrono::milliseconds timeout) {
    unsigned short port = 0;
    waitUntil(
        [&] {
            for (const auto& s : listeningSockets(pid))
                if (s.address == address) port = s.port;
            return port != 0;
        },
        timeout);
    return port;
}

bool waitUntilNotListening(pid_t pid, unsigned short port, std::chrono::milliseconds timeout) {
    return waitUntil(
        [&] {
            const auto sockets = listeningSockets(pid);
            // True for an empty list too, so a process that has exited counts as not listening.
            return std::none_of(sockets.begin(), sockets.end(),
                                [port](const listeningSocket& s) { return s.port == port; });
        },
        timeout);
}

// Tells that the kernel's queue is empty, not that the process has acted on the bytes. It also
// holds when no connection to peerPort exists, so a caller that needs one must establish that
// first.
bool waitUntilReadFrom(pid_t pid, unsigned short peerPort, std::chrono::milliseconds timeout) {
    return waitUntil(
        [&] {
            const auto held = heldConnections(pid);
            return std::all_of(held.begin(), held.end(), [peerPort](const heldConnection& c) {
                return c.remotePort != peerPort || c.unread == 0;
            });
        },
        timeout);
}

int connectLoopback(unsigned short port, const char* address) {
    const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t size = sizeof(sockaddr_in);
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address, &in6->sin6_addr);
        in6->sin6_port = htons(port);
        size = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &in->sin_addr);
        in->sin_port = htons(port);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::size_t loopThreads(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // The kernel cuts thread names to 15 characters; this prefix takes 12, so it survives
        // whole with up to three more after it.
        if (std::getline(comm, name) && name.starts_with("tavrin-loop-")) ++n;
    }
    return n;
}

// Removes the loop count from the end of a line only when it is plausible on this machine;
// otherwise the line stays as it is, so a comparison shows the wrong count. With 8 CPUs in the
// mask, "loops=8 from=affinity" and "loops=2 from=cgroup" are cut, while "loops=8 from=cgroup"
// stays.
std::string withoutDefaultLoops(std::string_view line) {
    static const std::regex loopsRE(" loops=([0-9]+) from=(affinity|cgroup)$");
    const std::string text(line);
    std::smatch m;
    if (!std::regex_search(text, m, loopsRE)) return text;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // A child inherits the affinity mask of the thread that spawns it, so the caller's own mask
    // serves as the yardstick.
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return text;
    const auto cpus = static_cast<unsigned long>(CPU_COUNT(&mask));
    const unsigned long n = std::stoul(m[1]);
    const bool fits = m[2] == "affinity" ? n == cpus : n >= 1 && n < cpus;
    return fits ? text.substr(0, static_cast<std::size_t>(m.position(0))) : text;
}

// The launcher's words, if any, come before the binary, and the first word of the whole is looked
// up in PATH. The child's environment is built from nothing: besides env it gets PATH and the few
// variables named below.
tavrinProcess::tavrinProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                             std::vector<std::string> launcher) {
    int pipeFDs[2];
    // Close-on-exec keeps the original pipe ends out of this child and of others spawned
    // meanwhile; a stray write end would hold back end of file. The copies made by dup2 lack the
    // flag and stay open.
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int outFDs[2];
    if (::pipe2(outFDs, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argStore = std::move(launcher);
    argStore.push_back(TAVRIN_BINARY);
    for (auto& a : args)
        argStore.push_back(std::move(a));
    std::vector<std::string> envStore;
    if (const char* path = std::getenv("PATH")) envStore.push_back(std::string("PATH=") + path);
    // Sanitizer settings of the test run apply to the gateway too.
    for (const char* name :
         {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
        // A value given in env takes precedence over the test run's own.
        if (const char* v = std::getenv(name); v != nullptr && env.count(name) == 0) {
            envStore.push_back(std::string(name) + "=" + v);
        }
    }
    for (const auto& [k, v] : env)
        envStore.push_back(k + "=" + v);
    // These pointers lead into argStore and envStore, which must not change from here until the
    // spawn.
    std::vector<char*> argv, envp;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFDs[1], 1);
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFDs[1]);
    ::close(outFDs[1]);
    if (rc != 0) throw std::runtime_error("cannot spawn " + argStore[0]);
    errFD_ = pipeFDs[0];
    outFD_ = outFDs[0];
    // Both pipes are drained from the start, so the child does not block on a full pipe while the
    // test looks elsewhere.
    reader_ = std::thread(&tavrinProcess::readInto, this, errFD_, &err_);
    outReader_ = std::thread(&tavrinProcess::readInto, this, outFD_, &out_);
}

tavrinProcess::~tavrinProcess() {
    // Once the status is known the child has been reaped and its pid may belong to another
    // process, so the kill is skipped.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    // wait() has joined the readers if it saw the exit; otherwise they are joined here, before
    // their descriptors are closed.
    if (reader_.joinable()) reader_.join();
    if (outReader_.joinable()) outReader_.join();
    ::close(errFD_);
    ::close(outFD_);
}

void tavrinProcess::readInto(int fd, std::string* into) {
    char buf[4096];
    for (;;) {
        // Reads outside the lock, so the text stays accessible while the child is silent. End of
        // file or an error ends the thread.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        into->append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
}

// Gives finished lines of stderr without their newlines; a tail still being written is left out,
// so "a\nb" yields just "a".
std::vector<std::string> tavrinProcess::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = err_.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(err_.substr(start, nl - start));
    }
    return out;
}

std::string tavrinProcess::errText() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::string tavrinProcess::outText() const {
    std::lock_guard lock(mutex_);
    return out_;
}

// Searches from the start of stderr on each wake-up, so a line printed before the call is found
// too, and repeated calls with the same text return the same first match. A line counts once its
// newline has arrived.
std::optional<std::string> tavrinProcess::waitForLine(std::string_view text,
                                                      std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        std::size_t start = 0;
        for (std::size_t nl; (nl = err_.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(err_.data() + start, nl - start);
            if (line.find(text) != std::string_view::npos) return std::string(line);
        }
        // The lock is held from the search to the wait, so no append can slip in between
        // unnoticed.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
}

void tavrinProcess::signal(int sig) {
    ::kill(pid_, sig);
}

// Returns the exit code, 128 plus the signal number for a killed child (SIGKILL, 9, gives 137), or
// -1 on time-out, after which it can be called again.
int tavrinProcess::wait(std::chrono::milliseconds timeout) {
    // waitpid can reap a child once, so later calls answer from the stored status.
    if (status_) return *status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // The exit closed the pipes: once the readers are done, the output is whole.
            if (reader_.joinable()) reader_.join();
            if (outReader_.joinable()) outReader_.join();
            return *status_;
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

runningGateway startGateway(const std::string& mcpURL,
                            std::map<std::string, std::string> extraEnv) {
    extraEnv["TAVRIN_MCP_URL"] = mcpURL;
    // Port 0 lets the kernel choose, so gateways can run side by side; a caller's own value is
    // kept.
    extraEnv.try_emplace("TAVRIN_LISTEN", "127.0.0.1:0");
    auto process = std::make_unique<tavrinProcess>(std::vector<std::string>{"serve"}, extraEnv);
    if (!process->waitForLine("tavrin: gateway listening")) {
        throw std::runtime_error("gateway did not start: " + process->errText());
    }
    const unsigned short port = waitForListeningPort(process->pid(), "127.0.0.1");
    if (port == 0) throw std::runtime_error("gateway did not listen: " + process->errText());
    return {port, std::move(process)};
}

namespace {

// True once buffer holds one whole answer framed by Content-Length.
bool wholeAnswer(const std::string& buffer) {
    const std::size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    // An interim 100 answer has a head and no body, so the test is repeated on what follows it.
    if (buffer.starts_with("HTTP/1.1 100")) {
        return wholeAnswer(buffer.substr(headEnd + 4));
    }
    static const std::regex lengthRE("\r\n[Cc]ontent-[Ll]ength: *([0-9]+)\r\n");
    std::smatch m;
    // Keeps the last header's line end, which lengthRE needs to match a Content-Length in final
    // position.
    const std::string head = buffer.substr(0, headEnd + 2);
    // Without a length the end cannot be told from the bytes, so readAnswer goes on until the peer
    // closes or time runs out.
    if (!std::regex_search(head, m, lengthRE)) return false;
    return buffer.size() >= headEnd + 4 + std::stoul(m[1]);
}

}  // namespace

// Returns an empty string when the connection fails. The answer is read even after an incomplete
// send, since the peer may have replied early.
std::string rawExchange(unsigned short port, std::string_view bytes,
                        std::chrono::milliseconds timeout, const char* address) {
    const int fd = connectLoopback(port, address);
    if (fd < 0) return {};
    sendAll(fd, bytes);
    std::string out = readAnswer(fd, timeout);
    ::close(fd);
    return out;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Returns whatever has arrived when the answer is whole, the peer closes, an error occurs or time
// runs out; the caller must tell these apart from the text. The deadline covers the whole answer,
// not each read.
std::string readAnswer(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (!wholeAnswer(out)) {
        const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll block without limit.
        if (left_ms.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left_ms.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string post(unsigned short port, std::string_view path, std::string_view body) {
    // "Connection: close" asks the server to end the connection, so an answer without a length
    // also finishes before the time-out.
    std::string req = "POST " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n";
    req += body;
    return rawExchange(port, req);
}

// Cuts at the first blank line and decodes nothing, so chunk framing, if used, stays in the
// result.
std::string bodyOf(std::string_view answer) {
    const std::size_t at = answer.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string() : std::string(answer.substr(at + 4));
}

std::string withoutDate(std::string_view answer) {
    static const std::regex dateRE("\r\nDate: [^\r]*\r\n");
    static const std::regex mintedRE("\r\nX-Request-Id: [0-9a-f]{32}\r\n");
    return std::regex_replace(std::regex_replace(std::string(answer), dateRE, "\r\nDate: -\r\n"),
                              mintedRE, "\r\nX-Request-Id: -\r\n");
}

std::string withoutStamp(std::string_view line) {
    static const std::regex stampRE("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    static const std::regex mintedRE(" id=[0-9a-f]{32}( |$)");
    if (!std::regex_search(std::string(line), stampRE))
        return "<no time stamp> " + std::string(line);
    return std::regex_replace(std::string(line.substr(20)), mintedRE, " id=-$1");
}

}  // namespace tavrin::testing
