#include "cmd/tavrin/shown_command.hpp"

#include <vector>

#include "http/client/url_redaction.hpp"
#include "mcp/stdio/stdio_server.hpp"

namespace tavrin::cmd {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

struct wordSpan {
    std::size_t start;
    std::size_t end;
};

// Where each word of command begins and ends as written: the bounds
// splitCommand splits at (blanks outside quotes and escapes; a backslash and
// line feed between words is no word). The words themselves are splitCommand's.
std::vector<wordSpan> wordSpans(std::string_view command) {
    std::vector<wordSpan> spans;
    const std::size_t n = command.size();
    std::size_t i = 0;
    while (i < n) {
        if (isBlank(command[i])) {
            ++i;
            continue;
        }
        if (command[i] == '\\' && i + 1 < n && command[i + 1] == '\n') {
            i += 2;
            continue;
        }
        const std::size_t start = i;
        while (i < n && !isBlank(command[i])) {
            const char c = command[i];
            if (c == '\\') {
                i += 2;
            } else if (c == '\'') {
                const std::size_t close = command.find('\'', i + 1);
                i = close == std::string_view::npos ? n : close + 1;
            } else if (c == '"') {
                std::size_t j = i + 1;
                while (j < n && command[j] != '"')
                    j += command[j] == '\\' ? std::size_t{2} : std::size_t{1};
                i = j + 1;
            } else {
                ++i;
            }
        }
        i = std::min(i, n);
        spans.push_back({start, i});
    }
    return spans;
}

bool plainByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:=@%+,").find(c) != std::string_view::npos;
}

// text as one word, in single quotes when it holds more than plain bytes.
std::string asWord(std::string_view text) {
    bool plain = !text.empty();
    for (const char c : text)
        plain = plain && plainByte(c);
    if (plain) return std::string(text);
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Where the value to mask starts in word: after the first "=" whose name
// (the text since the word's start or the "=" before) is a secret's; npos
// for none.
std::size_t maskedFrom(std::string_view word) {
    std::size_t nameStart = 0;
    for (std::size_t eq = word.find('='); eq != std::string_view::npos;
         eq = word.find('=', nameStart)) {
        if (http::secretName(word.substr(nameStart, eq - nameStart))) return eq + 1;
        nameStart = eq + 1;
    }
    return std::string_view::npos;
}

}  // namespace

std::string shownCommand(std::string_view command) {
    const auto words = mcp::splitCommand(command);
    const std::vector<wordSpan> spans = wordSpans(command);
    if (!words || words->size() != spans.size()) return std::string(command);
    std::string out;
    std::size_t copied = 0;
    bool valueNext = false;  // the word before was a secret's flag
    for (std::size_t k = 1; k < spans.size(); ++k) {
        const std::string& word = (*words)[k];
        std::string replacement;
        const bool flag = word.starts_with('-');
        if (valueNext && !flag) {
            replacement = http::maskedValue;
            valueNext = false;
        } else if (const std::size_t from = maskedFrom(word); from != std::string_view::npos) {
            replacement =
                asWord(std::string_view(word).substr(0, from)) + std::string(http::maskedValue);
            valueNext = false;
        } else {
            valueNext = flag && word.find('=') == std::string::npos && http::secretName(word);
            continue;
        }
        out.append(command.substr(copied, spans[k].start - copied)).append(replacement);
        copied = spans[k].end;
    }
    out.append(command.substr(copied));
    return out;
}

}  // namespace tavrin::cmd
