// The child process behind a stdio MCP server: the command's words, the
// program looked up in PATH, and the process started with three pipes, in a
// process group of its own, set to die with the gateway, and, where the
// gateway may make one (cgroup v2, its own cgroup writable to it), in a
// cgroup of its own, which holds whatever the server starts even when that
// leaves the process group. No shell runs and nothing in the command is
// expanded.
//
// Thread rules: splitCommand and findProgram are pure. startServer forks:
// call it on the thread that will outlive the child (an event loop's), since
// the kernel's parent-death signal follows the thread that forked, not the
// process. It returns once the program has been exec'd or has failed to be.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrin::mcp {

// The words of a command as a POSIX shell splits them, without expansion:
// blanks (space, tab, line feed) separate words; single quotes keep
// everything up to the next single quote; double quotes keep everything but
// a backslash before $, `, ", \ or a line feed; a backslash outside quotes
// keeps the next byte (a backslash and line feed vanish). Quotes make a word
// even when empty. Fails with "unterminated quote".
base::result<std::vector<std::string>> splitCommand(std::string_view command);

// The file execvp would run for program with search path path: program as it
// is when it holds a slash, otherwise the first executable regular file in
// the path's directories (an empty entry is the working directory). Fails
// with "<program>: no such file or directory", or "permission denied" when
// only files that cannot be executed were found.
base::result<std::string> findProgram(std::string_view program, std::string_view path);

// A started server: its pid, a pidfd that becomes readable when it exits,
// and the parent's ends of its standard input, output and error, all
// close-on-exec; cgroup is the directory of its own cgroup, or empty.
struct serverProcess {
    pid_t pid = -1;
    int pidFD = -1;
    int input = -1;
    int output = -1;
    int errors = -1;
    std::string cgroup;
};

// The directory of the gateway's own cgroup v2, from the texts of
// /proc/self/cgroup (its "0::" line) and /proc/self/mountinfo (a cgroup2
// mount whose root holds that cgroup); empty when there is none.
std::string cgroupDirOf(std::string_view procCgroup, std::string_view mountInfo);

// Starts words[0] (looked up in PATH) with the gateway's environment and
// working directory, every other descriptor closed, default signal
// handling and an empty signal mask. Fails with "start mcp server: ..."
// (the program and errno's text).
base::result<serverProcess> startServer(const std::vector<std::string>& words);

// Sends sig to the server's whole process group; call it before the server
// is reaped, while its pid still names the group.
void signalServer(pid_t pid, int sig) noexcept;

// Kills every process left in the server's cgroup (none when cgroup is
// empty), those that left its process group included.
void killCgroup(const std::string& cgroup);

// Removes the server's cgroup once its processes are gone; true when there
// is none left to remove.
bool removeCgroup(const std::string& cgroup);

// Reaps an exited server (its pidfd was readable): "exit status N" or
// "signal N".
std::string reapServer(pid_t pid);

}  // namespace tavrin::mcp
