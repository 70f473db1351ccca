#include "mcp/stdio/stdio_server.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include "text/text.hpp"

extern char** environ;

namespace tavrin::mcp {

namespace {

std::string errnoText(int code) {
    return text::toLower(std::error_code(code, std::generic_category()).message());
}

base::error startError(std::string_view what, int code) {
    return base::error("start mcp server",
                       base::error(what, base::error(base::errorKind::system, errnoText(code))));
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// Both ends close-on-exec; the child's end is moved onto 0, 1 or 2 by dup2,
// which clears the flag there.
struct pipeEnds {
    int read = -1;
    int write = -1;
};

bool openPipe(pipeEnds& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p = {fds[0], fds[1]};
    return true;
}

void closeFD(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void closeBoth(pipeEnds& p) noexcept {
    closeFD(p.read);
    closeFD(p.write);
}

// Between fork and exec only async-signal-safe calls: the other threads of
// the gateway may have held any lock when the process was copied.
[[noreturn]] void becomeServer(const char* file, char* const* argv, pid_t parent,
                               const pipeEnds& in, const pipeEnds& out, const pipeEnds& err,
                               int report) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The gateway may have died before the line above took effect.
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(in.read, 0) < 0 || ::dup2(out.write, 1) < 0 || ::dup2(err.write, 2) < 0) {
        const int code = errno;
        (void)!::write(report, &code, sizeof code);
        ::_exit(127);
    }
    // The gateway ignores SIGPIPE and its loop threads block signals; both
    // would carry over into the program.
    for (int sig = 1; sig < NSIG; ++sig)
        ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Listening sockets and the like are not all close-on-exec; the report
    // pipe is, and stays open until the exec.
    ::close_range(3, report > 3 ? static_cast<unsigned>(report) - 1 : 2U, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    ::execve(file, argv, environ);
    const int code = errno;
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
}

}  // namespace

base::result<std::vector<std::string>> splitCommand(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (isBlank(c)) {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        if (c == '\\') {
            if (i + 1 == command.size()) {
                word += c;
            } else if (command[i + 1] == '\n') {
                ++i;
                continue;
            } else {
                word += command[++i];
            }
            inWord = true;
            continue;
        }
        if (c == '\'') {
            const std::size_t close = command.find('\'', i + 1);
            if (close == std::string_view::npos)
                return std::unexpected(base::error(base::errorKind::config, "unterminated quote"));
            word.append(command.substr(i + 1, close - i - 1));
            i = close;
            inWord = true;
            continue;
        }
        if (c == '"') {
            std::size_t j = i + 1;
            for (;; ++j) {
                if (j == command.size())
                    return std::unexpected(
                        base::error(base::errorKind::config, "unterminated quote"));
                const char d = command[j];
                if (d == '"') break;
                if (d == '\\' && j + 1 < command.size()) {
                    const char next = command[j + 1];
                    if (next == '\n') {
                        ++j;
                        continue;
                    }
                    if (next == '$' || next == '`' || next == '"' || next == '\\') {
                        word += next;
                        ++j;
                        continue;
                    }
                }
                word += d;
            }
            i = j;
            inWord = true;
            continue;
        }
        word += c;
        inWord = true;
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

base::result<std::string> findProgram(std::string_view program, std::string_view path) {
    if (program.find('/') != std::string_view::npos) return std::string(program);
    bool refused = false;
    while (true) {
        const std::size_t colon = path.find(':');
        std::string candidate(path.substr(0, colon));
        if (candidate.empty()) candidate = ".";
        candidate += '/';
        candidate += program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            refused = true;
        }
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return std::unexpected(base::error(
        program, base::error(base::errorKind::config, errnoText(refused ? EACCES : ENOENT))));
}

base::result<serverProcess> startServer(const std::vector<std::string>& words) {
    const char* path = std::getenv("PATH");
    auto file = findProgram(words.at(0), path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    if (!file) return std::unexpected(base::error("start mcp server", std::move(file.error())));

    // Everything the child needs is built before the fork: it may not allocate.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);

    pipeEnds in, out, err, report;
    if (!openPipe(in) || !openPipe(out) || !openPipe(err) || !openPipe(report)) {
        const int code = errno;
        closeBoth(in);
        closeBoth(out);
        closeBoth(err);
        closeBoth(report);
        return std::unexpected(startError("pipe", code));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) becomeServer(file->c_str(), argv.data(), parent, in, out, err, report.write);
    const int forkCode = errno;
    closeFD(in.read);
    closeFD(out.write);
    closeFD(err.write);
    closeFD(report.write);
    if (pid < 0) {
        closeFD(in.write);
        closeFD(out.read);
        closeFD(err.read);
        closeFD(report.read);
        return std::unexpected(startError("fork", forkCode));
    }
    // Set here too, so the group exists whichever side runs first.
    ::setpgid(pid, pid);

    // The report pipe closes at the exec; a failed exec writes its errno first.
    int code = 0;
    ssize_t got;
    do {
        got = ::read(report.read, &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    closeFD(report.read);
    if (got == static_cast<ssize_t>(sizeof code)) {
        closeFD(in.write);
        closeFD(out.read);
        closeFD(err.read);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(startError(*file, code));
    }

    // By its number: glibc 2.36's header declares the wrapper without C linkage.
    const int pidFD = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFD < 0) {
        const int openCode = errno;
        signalServer(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        closeFD(in.write);
        closeFD(out.read);
        closeFD(err.read);
        return std::unexpected(startError("pidfd_open", openCode));
    }
    return serverProcess{pid, pidFD, in.write, out.read, err.read};
}

void signalServer(pid_t pid, int sig) noexcept {
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

std::string reapServer(pid_t pid) {
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got != pid) return "exit status unknown";
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace tavrin::mcp
