#include "logging/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "json/write.hpp"
#include "text/text.hpp"

namespace tavrin::logging {

namespace {

std::atomic<int> outputFD{2};
std::atomic<format> chosenFormat{format::text};

// A thread keeps its line buffer between calls unless one huge line grew it
// past this, so a single burst does not pin memory for the thread's life.
constexpr std::size_t maxKeptCapacity = 64 * 1024;

void appendTwoDigits(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// tm's date, its parts joined by dateSep, then between, then its time of
// day joined by ':'; every part zero-padded, the year to four digits.
void appendDateTime(std::string& out, const std::tm& tm, char dateSep, char between) {
    const int year = tm.tm_year + 1900;
    appendTwoDigits(out, year / 100);
    appendTwoDigits(out, year % 100);
    out.push_back(dateSep);
    appendTwoDigits(out, tm.tm_mon + 1);
    out.push_back(dateSep);
    appendTwoDigits(out, tm.tm_mday);
    out.push_back(between);
    appendTwoDigits(out, tm.tm_hour);
    out.push_back(':');
    appendTwoDigits(out, tm.tm_min);
    out.push_back(':');
    appendTwoDigits(out, tm.tm_sec);
}

void appendTimeStamp(std::string& out, std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    appendDateTime(out, tm, '/', ' ');
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
    constexpr char hexDigits[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(hexDigits[(v >> shift) & 0xF]);
}

// A backslash and DEL are safe bare: they cannot split a key from its value
// or one attribute from the next.
bool needsQuoting(std::string_view s) {
    if (s.empty()) return true;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == ' ' || c == '=' || c == '"') return true;
            ++i;
            continue;
        }
        const text::decoded d = text::decodeUTF8(s.substr(i));
        if (!d.valid || d.ch == text::replacementChar || text::isSpace(d.ch) ||
            !text::isPrint(d.ch)) {
            return true;
        }
        i += d.size;
    }
    return false;
}

void appendASCIIEscaped(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
        case '\\':
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            return;
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
        default:
            break;
    }
    if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        appendHex(out, c, 2);
        return;
    }
    out.push_back(static_cast<char>(c));
}

void appendQuoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            appendASCIIEscaped(out, c);
            ++i;
            continue;
        }
        const text::decoded d = text::decodeUTF8(s.substr(i));
        if (!d.valid) {
            out += "\\x";
            appendHex(out, c, 2);
        } else if (text::isPrint(d.ch)) {
            out.append(s.substr(i, d.size));
        } else if (d.ch < 0x10000) {
            out += "\\u";
            appendHex(out, d.ch, 4);
        } else {
            out += "\\U";
            appendHex(out, d.ch, 8);
        }
        i += d.size;
    }
    out.push_back('"');
}

// A longer value is cut to its first maxValueBytes bytes followed by "...",
// so that one huge question cannot write a huge line. The cut text goes
// through the quoting rule like any other: a multibyte character cut in two
// leaves invalid bytes, which are escaped.

// The value as a line shows it: itself, or its cut with "..." in cut.
std::string_view boundedValue(std::string_view value, std::string& cut) {
    if (value.size() <= maxValueBytes) return value;
    cut.assign(value.substr(0, maxValueBytes));
    cut += "...";
    return cut;
}

std::string_view levelWord(level lvl) {
    switch (lvl) {
        case level::info:
            return "INFO";
        case level::warn:
            return "WARN";
        case level::error:
            break;
    }
    return "ERROR";
}

void appendTextLine(std::string& out, std::time_t t, std::optional<level> lvl,
                    std::string_view message, std::span<const attr> attrs) {
    appendTimeStamp(out, t);
    out.push_back(' ');
    if (lvl) {
        out += levelWord(*lvl);
        out.push_back(' ');
    }
    out.append(message);
    std::string cut;
    for (const attr& a : attrs) {
        out.push_back(' ');
        appendAttrText(out, a.key);
        out.push_back('=');
        appendAttrText(out, boundedValue(a.value, cut));
    }
    out.push_back('\n');
}

// RFC 3339 in local time with milliseconds and the zone's offset:
// 2027-01-04T22:29:17.123+01:00.
void appendJSONTime(std::string& out, std::timespec t) {
    std::tm tm{};
    localtime_r(&t.tv_sec, &tm);
    appendDateTime(out, tm, '-', 'T');
    out.push_back('.');
    const long ms = t.tv_nsec / 1'000'000;
    out.push_back(static_cast<char>('0' + ms / 100));
    appendTwoDigits(out, static_cast<int>(ms % 100));
    const long offset = tm.tm_gmtoff / 60;
    const long size = offset < 0 ? -offset : offset;
    out.push_back(offset < 0 ? '-' : '+');
    appendTwoDigits(out, static_cast<int>(size / 60));
    out.push_back(':');
    appendTwoDigits(out, static_cast<int>(size % 60));
}

void appendJSONLine(std::string& out, std::timespec t, std::optional<level> lvl,
                    std::string_view message, std::span<const attr> attrs) {
    out += "{\"time\":\"";
    appendJSONTime(out, t);
    out.push_back('"');
    if (lvl) {
        out += ",\"level\":\"";
        out += levelWord(*lvl);
        out.push_back('"');
    }
    out += ",\"msg\":";
    json::writeString(out, message);
    std::string cut;
    for (const attr& a : attrs) {
        out.push_back(',');
        json::writeString(out, a.key);
        out.push_back(':');
        json::writeString(out, boundedValue(a.value, cut));
    }
    out += "}\n";
}

}  // namespace

std::timespec now() {
    std::timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

namespace {

// One write(2) per line keeps lines from concurrent threads whole; only a
// partial write or an interrupted call continues with the rest.
void writeAll(std::string_view line) {
    const int fd = outputFD.load(std::memory_order_relaxed);
    while (!line.empty()) {
        const ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing log stream
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

void emit(std::optional<level> lvl, std::string_view message, std::initializer_list<attr> attrs) {
    thread_local std::string buffer;
    buffer.clear();
    appendLine(buffer, now(), lvl, message, std::span<const attr>(attrs.begin(), attrs.size()));
    writeAll(buffer);
    if (buffer.capacity() > maxKeptCapacity) std::string().swap(buffer);
}

}  // namespace

void log(level lvl, std::string_view message, std::initializer_list<attr> attrs) {
    emit(lvl, message, attrs);
}

// A diagnostic that already ends in a line feed gets no second one.
void diagnostic(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    emit(std::nullopt, text, {});
}

std::string formatLine(std::time_t t, std::optional<level> lvl, std::string_view message,
                       std::initializer_list<attr> attrs) {
    std::string out;
    appendTextLine(out, t, lvl, message, attrs);
    return out;
}

std::string formatJSONLine(std::timespec t, std::optional<level> lvl, std::string_view message,
                           std::initializer_list<attr> attrs) {
    std::string out;
    appendJSONLine(out, t, lvl, message, attrs);
    return out;
}

void appendLine(std::string& out, std::timespec t, std::optional<level> lvl,
                std::string_view message, std::span<const attr> attrs) {
    if (chosenFormat.load(std::memory_order_relaxed) == format::json) {
        appendJSONLine(out, t, lvl, message, attrs);
    } else {
        appendTextLine(out, t.tv_sec, lvl, message, attrs);
    }
}

void writeLine(std::string_view line) {
    writeAll(line);
}

void setFormat(format f) {
    chosenFormat.store(f, std::memory_order_relaxed);
}

void appendAttrText(std::string& out, std::string_view text) {
    if (needsQuoting(text)) {
        appendQuoted(out, text);
    } else {
        out.append(text);
    }
}

void setOutputFD(int fd) {
    outputFD.store(fd, std::memory_order_relaxed);
}

}  // namespace tavrin::logging
