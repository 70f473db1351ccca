#include "tests/support/tavrin_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace tavrin::testing {

// Picked below the kernel's ephemeral range (32768 and up by default), where
// the port-0 binds of the tests' fake servers never land: a port picked here
// for a gateway cannot be handed to another test's server before the gateway
// binds it, so no test's requests reach another test's server.
unsigned short freePort() {
    constexpr int lowest = 20000, highest = 32767;
    thread_local std::minstd_rand pick(std::random_device{}());
    for (;;) {
        const auto port =
            static_cast<unsigned short>(lowest + static_cast<int>(pick() % (highest - lowest + 1)));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) return port;
    }
}

long statusKB(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

int connectLoopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

tavrinProcess::tavrinProcess(std::vector<std::string> args,
                             std::map<std::string, std::string> env) {
    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argStore;
    argStore.push_back(TAVRIN_BINARY);
    for (auto& a : args)
        argStore.push_back(std::move(a));
    std::vector<std::string> envStore;
    if (const char* path = std::getenv("PATH")) envStore.push_back(std::string("PATH=") + path);
    // Sanitizer settings of the test run apply to the gateway too.
    for (const char* name :
         {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
        if (const char* v = std::getenv(name); v != nullptr && env.count(name) == 0) {
            envStore.push_back(std::string(name) + "=" + v);
        }
    }
    for (const auto& [k, v] : env)
        envStore.push_back(k + "=" + v);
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
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFDs[1]);
    if (rc != 0) throw std::runtime_error("cannot spawn " + argStore[0]);
    errFD_ = pipeFDs[0];
    reader_ = std::thread(&tavrinProcess::readErr, this);
}

tavrinProcess::~tavrinProcess() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
    ::close(errFD_);
}

void tavrinProcess::readErr() {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(errFD_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        err_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
}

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
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
}

void tavrinProcess::signal(int sig) {
    ::kill(pid_, sig);
}

int tavrinProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return *status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // The exit closed the pipe: once the reader is done, the log is whole.
            if (reader_.joinable()) reader_.join();
            return *status_;
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

runningGateway startGateway(const std::string& mcpURL,
                            std::map<std::string, std::string> extraEnv) {
    const unsigned short port = freePort();
    extraEnv["TAVRIN_MCP_URL"] = mcpURL;
    extraEnv.try_emplace("TAVRIN_LISTEN", "127.0.0.1:" + std::to_string(port));
    auto process = std::make_unique<tavrinProcess>(std::vector<std::string>{"serve"}, extraEnv);
    if (!process->waitForLine("tavrin: gateway listening")) {
        throw std::runtime_error("gateway did not start: " + process->errText());
    }
    waitUntilAccepting(port);
    return {port, std::move(process)};
}

bool waitUntilAccepting(unsigned short port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const int fd = connectLoopback(port); fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

namespace {

// True once buffer holds one whole answer framed by Content-Length.
bool wholeAnswer(const std::string& buffer) {
    const std::size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    if (buffer.starts_with("HTTP/1.1 100")) {
        return wholeAnswer(buffer.substr(headEnd + 4));
    }
    static const std::regex lengthRE("\r\n[Cc]ontent-[Ll]ength: *([0-9]+)\r\n");
    std::smatch m;
    const std::string head = buffer.substr(0, headEnd + 2);
    if (!std::regex_search(head, m, lengthRE)) return false;
    return buffer.size() >= headEnd + 4 + std::stoul(m[1]);
}

}  // namespace

std::string rawExchange(unsigned short port, std::string_view bytes,
                        std::chrono::milliseconds timeout) {
    const int fd = connectLoopback(port);
    if (fd < 0) return {};
    std::string_view left = bytes;
    while (!left.empty()) {
        const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (!wholeAnswer(out)) {
        const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left_ms.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left_ms.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string post(unsigned short port, std::string_view path, std::string_view body) {
    std::string req = "POST " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n";
    req += body;
    return rawExchange(port, req);
}

std::string bodyOf(std::string_view answer) {
    const std::size_t at = answer.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string() : std::string(answer.substr(at + 4));
}

std::string withoutDate(std::string_view answer) {
    static const std::regex dateRE("\r\nDate: [^\r]*\r\n");
    return std::regex_replace(std::string(answer), dateRE, "\r\nDate: -\r\n");
}

std::string withoutStamp(std::string_view line) {
    static const std::regex stampRE("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    if (!std::regex_search(std::string(line), stampRE))
        return "<no time stamp> " + std::string(line);
    return std::string(line.substr(20));
}

}  // namespace tavrin::testing
