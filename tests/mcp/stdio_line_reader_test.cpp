#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/stdio/line_reader.hpp"

namespace tavrin::mcp {
namespace {

// Each event as one text: "line:TEXT" or "long:BYTES:ID" (ID "?" unknown).
struct recorder final : lineEvents {
    std::vector<std::string> events;
    void onLine(std::string& line) override { events.push_back("line:" + line); }
    void onOverlong(std::size_t bytes, std::string_view head,
                    std::optional<std::int64_t> id) override {
        EXPECT_FALSE(head.empty());
        events.push_back("long:" + std::to_string(bytes) + ":" +
                         (id ? std::to_string(*id) : std::string("?")));
    }
};

constexpr std::size_t bound = 64;

std::vector<std::string> read(const std::vector<std::string_view>& pieces, bool ended = false) {
    lineReader reader(bound);
    recorder r;
    for (const std::string_view p : pieces)
        reader.take(p, r);
    if (ended) reader.end(r);
    return r.events;
}

struct lineCase {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
};

std::string x(std::size_t n) {
    return std::string(n, 'x');
}

// What a stream gives, however it is cut: whole, in two pieces at every
// split point, and a byte at a time.
TEST(stdioLineReader, givesTheSameLinesCutAtEveryPoint) {
    // An over-long line's event, its length from its text (without "\n").
    const auto overlong = [](const std::string& line, const char* id) {
        return "long:" + std::to_string(line.size()) + ":" + id;
    };
    const std::string atStart = "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":\"" + x(100) + "\"}";
    const std::string atEnd = "{\"result\":\"" + x(100) + "\",\"jsonrpc\":\"2.0\",\"id\":12}\r";
    const std::string blanks = " { \"id\" : 9.0 , \"result\":\"" + x(80) + "\"}";
    const std::string afterOthers =
        "{\"jsonrpc\":\"2.0\",\"meta\":{\"a\":[1,{\"b\":\"}\"}]},\"id\":4,\"r\":\"" + x(64) + "\"}";
    const std::string stringID = "{\"id\":\"s1\",\"result\":\"" + x(80) + "\"}";
    const std::string middle = "{\"result\":\"" + x(80) + "\",\"id\":3,\"jsonrpc\":\"2.0\"}";
    // Past the 4 KiB of a line's start the reader keeps.
    const std::string pastHead = "{\"result\":\"" + x(5000) + "\",\"id\":3,\"jsonrpc\":\"2.0\"}";
    const std::string nested = "{\"result\":{\"x\":\"" + x(80) + "\",\"id\":5}}";
    const std::string escaped = "{\"r\\\"\":1,\"id\":6,\"x\":\"" + x(80) + "\"}";
    const std::vector<lineCase> cases = {
        {"lines, empty ones and CRLF", "a\nb\r\n\n\r\nc", {"line:a", "line:b", "line:", "line:"}},
        {"one CR dropped, not two", "a\r\r\n", {"line:a\r"}},
        {"a CR alone ends nothing", "a\rb\n", {"line:a\rb"}},
        {"the bound itself", x(64) + "\n", {"line:" + x(64)}},
        {"one past it", x(65) + "\nafter\n", {"long:65:?", "line:after"}},
        {"a CR counts towards it", x(64) + "\r\n", {"long:65:?"}},
        {"id first", atStart + "\n", {overlong(atStart, "7")}},
        {"id last, as the SDKs write", atEnd + "\n", {overlong(atEnd, "12")}},
        {"id first with blanks and a double", blanks + "\n", {overlong(blanks, "9")}},
        {"id after other members that fit", afterOthers + "\n", {overlong(afterOthers, "4")}},
        {"a string id", stringID + "\n", {overlong(stringID, "?")}},
        {"an id in the middle, in the start kept", middle + "\n", {overlong(middle, "3")}},
        {"an id in the middle, past the start kept", pastHead + "\n", {overlong(pastHead, "?")}},
        {"an id nested at the end", nested + "\n", {overlong(nested, "?")}},
        {"an escaped quote in a key before id", escaped + "\n", {overlong(escaped, "6")}},
        {"no id anywhere", x(100) + "\n", {"long:100:?"}},
    };
    for (const lineCase& c : cases) {
        const std::vector<std::string> whole = read({c.stream});
        EXPECT_EQ(whole, c.events) << c.name;
        for (std::size_t at = 0; at <= c.stream.size(); ++at) {
            const std::string_view s = c.stream;
            EXPECT_EQ(read({s.substr(0, at), s.substr(at)}), c.events)
                << c.name << ", cut at " << at;
        }
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < c.stream.size(); ++i)
            bytes.push_back(std::string_view(c.stream).substr(i, 1));
        EXPECT_EQ(read(bytes), c.events) << c.name << ", a byte at a time";
    }
}

// The reader of stderr wants the last line even when it did not end.
TEST(stdioLineReader, givesTheUnendedLastLineOnlyAtTheEnd) {
    EXPECT_EQ(read({"a\nlast"}), std::vector<std::string>{"line:a"});
    EXPECT_EQ(read({"a\nlast\r"}, true), (std::vector<std::string>{"line:a", "line:last"}));
    EXPECT_EQ(read({"a\n", x(70)}, true), (std::vector<std::string>{"line:a", "long:70:?"}));
    EXPECT_EQ(read({"a\n"}, true), std::vector<std::string>{"line:a"});
}

TEST(stdioLineReader, takesIntegerIDsOnly) {
    const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>> cases = {
        {"0", 0},
        {"42", 42},
        {"-3", -3},
        {"4.0", 4},
        {"4e1", 40},
        {"4.5", std::nullopt},
        {"\"4\"", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"9e15", 9000000000000000},
        {"1e16", std::nullopt},
        {"42 ", std::nullopt},
    };
    for (const auto& [raw, id] : cases)
        EXPECT_EQ(messageID(raw), id) << raw;
}

}  // namespace
}  // namespace tavrin::mcp
