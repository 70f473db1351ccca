#include "mcp/stdio/stdio_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

std::string readText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Calls take(line) for each line of text until it returns true.
template <class Take>
void eachLine(std::string_view text, Take take) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (take(text.substr(0, nl))) return;
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

// The space-separated field n of line, or the empty text.
std::string_view field(std::string_view line, int n) {
    for (; n > 0; --n) {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return {};
        line.remove_prefix(space + 1);
    }
    return line.substr(0, line.find(' '));
}

// A cgroup of the server's own under the gateway's, its cgroup.procs open
// for the child to move itself in before it runs the program.
struct newCgroup {
    std::string dir;
    int procs = -1;
};

constexpr std::string_view cgroupPrefix = "tavrin-mcp-";

// The cgroups of gateways that are gone (killed outright, or ended before
// theirs emptied): what is empty of them is removed.
void removeStaleCgroups(const std::string& own) {
    DIR* dir = ::opendir(own.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(cgroupPrefix)) continue;
        const std::string_view rest = name.substr(cgroupPrefix.size());
        pid_t owner = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), owner);
        if (ec != std::errc() || end == rest.data() + rest.size() || *end != '-') continue;
        if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        ::rmdir((own + "/" + std::string(name)).c_str());
    }
    ::closedir(dir);
}

newCgroup makeCgroup() {
    const std::string own =
        cgroupDirOf(readText("/proc/self/cgroup"), readText("/proc/self/mountinfo"));
    if (own.empty() || ::access((own + "/cgroup.procs").c_str(), W_OK) != 0) return {};
    removeStaleCgroups(own);
    static std::atomic<unsigned> made{0};
    std::string dir = own + "/" + std::string(cgroupPrefix) + std::to_string(::getpid()) + "-" +
                      std::to_string(made.fetch_add(1, std::memory_order_relaxed));
    if (::mkdir(dir.c_str(), 0755) != 0) return {};
    const int procs = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs < 0) {
        ::rmdir(dir.c_str());
        return {};
    }
    return {std::move(dir), procs};
}

// Between fork and exec only async-signal-safe calls: the other threads of
// the gateway may have held any lock when the process was copied.
[[noreturn]] void becomeServer(const char* file, char* const* argv, pid_t parent,
                               const pipeEnds& in, const pipeEnds& out, const pipeEnds& err,
                               int report, int cgroupProcs) {
    ::setpgid(0, 0);
    // "0" moves the writer itself; a server left where it is still runs.
    if (cgroupProcs >= 0) (void)!::write(cgroupProcs, "0", 1);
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
    newCgroup group = makeCgroup();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        becomeServer(file->c_str(), argv.data(), parent, in, out, err, report.write, group.procs);
    }
    const int forkCode = errno;
    closeFD(group.procs);
    closeFD(in.read);
    closeFD(out.write);
    closeFD(err.write);
    closeFD(report.write);
    if (pid < 0) {
        closeFD(in.write);
        closeFD(out.read);
        closeFD(err.read);
        closeFD(report.read);
        removeCgroup(group.dir);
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
        removeCgroup(group.dir);
        return std::unexpected(startError(*file, code));
    }

    // By its number: glibc 2.36's header declares the wrapper without C linkage.
    const int pidFD = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFD < 0) {
        const int openCode = errno;
        signalServer(pid, SIGKILL);
        killCgroup(group.dir);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        removeCgroup(group.dir);
        closeFD(in.write);
        closeFD(out.read);
        closeFD(err.read);
        return std::unexpected(startError("pidfd_open", openCode));
    }
    return serverProcess{pid, pidFD, in.write, out.read, err.read, std::move(group.dir)};
}

std::string cgroupDirOf(std::string_view procCgroup, std::string_view mountInfo) {
    std::string_view path;
    eachLine(procCgroup, [&path](std::string_view line) {
        if (!line.starts_with("0::/")) return false;
        path = line.substr(3);
        return true;
    });
    if (path.empty()) return {};
    std::string dir;
    // id parent major:minor root mount-point options [optional...] - type ...
    eachLine(mountInfo, [&path, &dir](std::string_view line) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos || field(line.substr(dash + 3), 0) != "cgroup2") {
            return false;
        }
        const std::string_view root = field(line, 3);
        const std::string_view mountPoint = field(line, 4);
        // Escaped names (\040 for a space) are not worth reading back.
        if (root.empty() || mountPoint.empty() || mountPoint.find('\\') != std::string_view::npos) {
            return false;
        }
        std::string_view below = path;
        if (root != "/") {
            if (!path.starts_with(root) ||
                (path.size() > root.size() && path[root.size()] != '/')) {
                return false;
            }
            below.remove_prefix(root.size());
        }
        dir = mountPoint;
        if (below != "/") dir += below;
        return true;
    });
    return dir;
}

void killCgroup(const std::string& cgroup) {
    if (cgroup.empty()) return;
    const int kill = ::open((cgroup + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
    if (kill >= 0) {
        (void)!::write(kill, "1", 1);
        ::close(kill);
        return;
    }
    // Before Linux 5.14 there is no cgroup.kill: each process is killed.
    std::ifstream procs(cgroup + "/cgroup.procs");
    pid_t pid = 0;
    while (procs >> pid)
        ::kill(pid, SIGKILL);
}

bool removeCgroup(const std::string& cgroup) {
    return cgroup.empty() || ::rmdir(cgroup.c_str()) == 0 || errno == ENOENT;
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
