// Log lines on standard error, one line per event, by default as text:
//   YYYY/MM/DD HH:MM:SS LEVEL message key=value ...
// or, with the JSON format chosen, as one JSON object per line:
//   {"time":"YYYY-MM-DDTHH:MM:SS.mmm+hh:mm","level":"INFO","msg":"message","key":"value",...}
// (no "level" member for the server's diagnostics).
// Attribute keys and values are written bare or quoted and escaped by the
// gateway's quoting rule (appendAttrText); a value longer than 1,024 bytes is
// cut to its first 1,024 bytes followed by "..." first. Each line goes out in a single
// write(2), so lines from concurrent threads never interleave. All functions
// are thread-safe.
#pragma once

#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::logging {

// warn: something the operator should change, though nothing failed yet.
enum class level { info, warn, error };

// A value longer than this is cut to it and "..." follows.
inline constexpr std::size_t maxValueBytes = 1024;

struct attr {
    std::string_view key;
    std::string_view value;
};

enum class format { text, json };

// Chooses the format of every line that follows; set once at start-up,
// before other threads log.
void setFormat(format f);

// Writes one line with the current local time, level word, message and attributes.
void log(level lvl, std::string_view message, std::initializer_list<attr> attrs = {});
inline void logInfo(std::string_view message, std::initializer_list<attr> attrs = {}) {
    log(level::info, message, attrs);
}
inline void logWarn(std::string_view message, std::initializer_list<attr> attrs = {}) {
    log(level::warn, message, attrs);
}
inline void logError(std::string_view message, std::initializer_list<attr> attrs = {}) {
    log(level::error, message, attrs);
}

// The HTTP server's own diagnostics: same time stamp, no level word, the text as is.
void diagnostic(std::string_view text);

// Formats a whole line (with its trailing line feed) for the time t; no level
// word when lvl is empty. Pure: used by log() and by tests.
std::string formatLine(std::time_t t, std::optional<level> lvl, std::string_view message,
                       std::initializer_list<attr> attrs);

// Formats a whole JSON line for the time t, as the JSON format writes it.
std::string formatJSONLine(std::timespec t, std::optional<level> lvl, std::string_view message,
                           std::initializer_list<attr> attrs);

// Appends a whole line for the time t in the chosen format, and writes
// one; for the deferred writer (deferred.hpp).
void appendLine(std::string& out, std::timespec t, std::optional<level> lvl,
                std::string_view message, std::span<const attr> attrs);
void writeLine(std::string_view line);
// The wall-clock time lines are stamped with.
std::timespec now();

// Appends an attribute key or value: bare when it is safe, otherwise in
// double quotes with backslash escapes.
void appendAttrText(std::string& out, std::string_view text);

// Redirects the output (default: file descriptor 2). For tests.
void setOutputFD(int fd);

}  // namespace tavrin::logging
