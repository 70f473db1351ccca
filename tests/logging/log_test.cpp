#include "logging/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/deferred.hpp"
#include "tests/logging/unquote_attr.hpp"
#include "text/text.hpp"

namespace tavrin::logging {
namespace {

using namespace std::literals;

// Sets TZ for one test and puts the previous zone back afterwards.
class scopedTZ {
  public:
    // tzset makes the C library take up the new TZ at once, since not every time conversion
    // function has to look at the variable again.
    explicit scopedTZ(const char* zone) {
        // The text is copied before setenv runs, because the pointer from getenv may stop being
        // valid once the variable changes.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~scopedTZ() {
        // A variable that was not set before is removed again rather than set to an empty text,
        // which the C library treats as a different state.
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A copy would put the zone back twice, the second time perhaps over a later change.
    scopedTZ(const scopedTZ&) = delete;
    scopedTZ& operator=(const scopedTZ&) = delete;

  private:
    std::optional<std::string> old_;
};

// A pipe that the log writes into for the duration of a test.
class capturedOutput {
  public:
    // A failed pipe is recorded without leaving the constructor, because gtest's fatal assertions
    // return from the function and cannot be used here.
    capturedOutput() {
        if (::pipe(fds_) != 0) ADD_FAILURE() << "pipe failed";
        setOutputFD(fds_[1]);
    }
    // The log goes back to standard error before the pipe is closed, so it never holds a
    // descriptor that is already closed.
    ~capturedOutput() {
        setOutputFD(2);
        ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    capturedOutput(const capturedOutput&) = delete;
    capturedOutput& operator=(const capturedOutput&) = delete;

    // Puts the log back on standard error and closes the writing end, so
    // that readAll() meets end of file.
    void closeWriter() {
        setOutputFD(2);
        ::close(fds_[1]);
        // Marks the end as closed for the destructor. Closing the same number a second time could
        // hit a file opened since.
        fds_[1] = -1;
    }

    // Returns only when no writing end is open any more, or on a read error. On the thread that
    // writes, closeWriter() has to come first, or the read waits forever; the concurrency test
    // runs this on a thread of its own instead.
    std::string readAll() {
        std::string all;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fds_[0], buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }

  private:
    int fds_[2] = {-1, -1};
};

// Each line has to end in a line feed: "a\nb\n" gives "a" and "b", while "a\nb" gives only "a" and
// records a failure. An empty line is kept as an empty string, so a doubled line feed shows up in
// the number of lines.
std::vector<std::string> splitLines(std::string_view all) {
    std::vector<std::string> lines;
    while (!all.empty()) {
        const auto end = all.find('\n');
        if (end == std::string_view::npos) {
            ADD_FAILURE() << "output does not end with a line feed: " << all;
            break;
        }
        lines.emplace_back(all.substr(0, end));
        all.remove_prefix(end + 1);
    }
    return lines;
}

std::string quote(std::string_view s) {
    std::string out;
    appendAttrText(out, s);
    return out;
}

struct quotingCase {
    const char* name;
    // A view with its own length, because the NUL case is a text of one byte: "\0"sv has length 1,
    // while a plain "\0" would convert to an empty view.
    std::string_view input;
    std::string_view want;
};

const quotingCase quotingCases[] = {
    {"plain word", "caddy", "caddy"},
    {"url", "http://127.0.0.1:8090/mcp", "http://127.0.0.1:8090/mcp"},
    {"listen address", ":8092", ":8092"},
    {"empty", "", R"("")"},
    {"space", "connection refused", R"("connection refused")"},
    {"equals", "a=b", R"("a=b")"},
    {"double quote", R"(say "hi")", R"("say \"hi\"")"},
    {"lone double quote", R"(a"b)", R"("a\"b")"},
    {"backslash alone stays bare", R"(C:\dir\file)", R"(C:\dir\file)"},
    {"backslash escaped when quoted", R"(a\ b)", R"("a\\ b")"},
    {"DEL alone stays bare",
     "a\x7f"
     "b",
     "a\x7f"
     "b"},
    {"DEL escaped when quoted", "a\x7f b", R"("a\x7f b")"},
    {"NUL", "\0"sv, R"("\x00")"},
    {"control bytes", "\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
    {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"line feed inside text", "line one\nline two", R"("line one\nline two")"},
    {"invalid lead bytes", "\xff\xfe", R"("\xff\xfe")"},
    {"truncated sequence", "caf\xc3", R"("caf\xc3")"},
    {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
    {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"replacement character forces quotes and stays", "a\xef\xbf\xbd", "\"a\xef\xbf\xbd\""},
    {"no-break space",
     "a\xc2\xa0"
     "b",
     R"("a\u00a0b")"},
    {"next line (C1 control and space)", "\xc2\x85", R"("\u0085")"},
    {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
    {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
    {"printable non-ASCII stays bare", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"printable non-ASCII stays when quoted", "caf\xc3\xa9 ok", "\"caf\xc3\xa9 ok\""},
    {"astral symbol stays bare", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"private use", "\xee\x80\x80", R"("\ue000")"},
    {"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
};

TEST(appendAttrText, quotesOnlyWhatWouldBeAmbiguousOrInvisible) {
    for (const quotingCase& c : quotingCases) {
        EXPECT_EQ(quote(c.input), c.want) << c.name;
    }
}

// The choice depends on the text passed in, not on what out already holds: the equals sign and the
// quotes already there do not make the "x" quoted.
TEST(appendAttrText, appendsToExistingText) {
    std::string out = "k=";
    appendAttrText(out, "two words");
    appendAttrText(out, "x");
    EXPECT_EQ(out, R"(k="two words"x)");
}

// Random texts mixing raw bytes, the characters the quoting rule cares about
// and encoded code points from the interesting ranges.
std::string randomText(std::mt19937& rng) {
    // A plain array without a terminator, so sizeof is 10 and the NUL in it is one of the choices.
    static constexpr char specials[] = {' ', '=', '"', '\\', '\n', '\t', '\0', '\x7f', 'a', 'Z'};
    // These take two to four bytes each in UTF-8. Some are printed as they are, such as 0xE9, and
    // others are escaped, such as 0xA0.
    static constexpr char32_t points[] = {0xE9,   0xA0,   0x85,    0x2028,   0x3000, 0xFFFD,
                                          0xE000, 0xFEFF, 0x1F600, 0x10FFFF, 0x4E2D, 0x200B};
    // Counts steps, not bytes: a step that adds a code point can add four bytes, so 24 steps give
    // at most 96.
    std::uniform_int_distribution<int> length(0, 24);
    // Of ten equally likely values, four add a raw byte, two a special character, three an encoded
    // code point and one a lower-case letter.
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s;
    for (int n = length(rng); n > 0; --n) {
        const int k = kind(rng);
        if (k < 4) {
            s.push_back(static_cast<char>(byte(rng)));
        } else if (k < 6) {
            s.push_back(specials[static_cast<std::size_t>(byte(rng)) % sizeof specials]);
        } else if (k < 9) {
            text::appendUTF8(s, points[static_cast<std::size_t>(byte(rng)) % std::size(points)]);
        } else {
            s.push_back(static_cast<char>('a' + byte(rng) % 26));
        }
    }
    return s;
}

TEST(appendAttrText, randomTextsStayOnOneLineAndRoundTrip) {
    // The fixed seed makes a failing text come back on the next run.
    std::mt19937 rng(20261220);
    int quoted = 0;
    for (int round = 0; round < 600; ++round) {
        const std::string input = randomText(rng);
        const std::string out = quote(input);
        for (const char c : out) {
            // Where char is signed, a byte such as 0xC3 is negative and would fail the comparison
            // without the cast.
            ASSERT_GE(static_cast<unsigned char>(c), 0x20) << "raw control byte for " << out;
        }
        // The first character is enough to tell the two forms apart, because a text that contains
        // a double quote is itself quoted.
        if (!out.empty() && out.front() == '"') {
            ++quoted;
            const auto back = logging::testing::unquoteAttr(out);
            ASSERT_TRUE(back.has_value()) << "malformed quoting: " << out;
            EXPECT_EQ(*back, input) << out;
        } else {
            EXPECT_EQ(out, input);
            // The empty text has to come out as a pair of quotes, so it may not reach this branch.
            EXPECT_FALSE(input.empty());
            EXPECT_EQ(input.find_first_of(" =\""), std::string::npos) << input;
        }
    }
    // The generator must exercise both branches for the check to mean anything.
    EXPECT_GT(quoted, 100);
    // There are 600 rounds, so this holds only if at least one text stayed bare.
    EXPECT_LT(quoted, 600);
}

constexpr std::time_t decemberMorning = 1797750062;  // 2026-12-20 07:01:02 UTC

struct lineCase {
    const char* name;
    std::time_t t;
    std::optional<level> lvl;
    std::string_view message;
    std::vector<attr> attrs;
    std::string_view want;
};

// A braced list has its length fixed in the source, so the number of attributes picks the call. A
// case with three attributes needs a branch of its own here; without one it records a failure and
// compares an empty line.
std::string formatLineOf(const lineCase& c) {
    switch (c.attrs.size()) {
        case 0:
            return formatLine(c.t, c.lvl, c.message, {});
        case 1:
            return formatLine(c.t, c.lvl, c.message, {c.attrs[0]});
        case 2:
            return formatLine(c.t, c.lvl, c.message, {c.attrs[0], c.attrs[1]});
        default:
            ADD_FAILURE() << "too many attributes in case " << c.name;
            return {};
    }
}

TEST(formatLine, writesTimeStampLevelMessageAndAttributes) {
    // The expected stamps below are UTC, whatever zone the machine is in.
    scopedTZ utc("UTC");
    // The time 981173106 is 2001-02-03 04:05:06 UTC, where month, day, hour, minute and second are
    // all single digits, so a missing zero shows in each of them.
    const lineCase cases[] = {
        {"listening",
         decemberMorning,
         level::info,
         "tavrin: gateway listening",
         {{"addr", ":8092"}, {"mcp", "http://127.0.0.1:8090/mcp"}},
         "2026/12/20 07:01:02 INFO tavrin: gateway listening addr=:8092 "
         "mcp=http://127.0.0.1:8090/mcp\n"},
        {"error with quoted value",
         decemberMorning,
         level::error,
         "tavrin: mcp connect",
         {{"url", "http://127.0.0.1:1/mcp"}, {"error", "initialize: connection refused"}},
         "2026/12/20 07:01:02 ERROR tavrin: mcp connect url=http://127.0.0.1:1/mcp "
         "error=\"initialize: connection refused\"\n"},
        {"warning",
         decemberMorning,
         level::warn,
         "tavrin: arguments ignored",
         {{"args", "--listen 127.0.0.1:9000"}},
         "2026/12/20 07:01:02 WARN tavrin: arguments ignored args=\"--listen 127.0.0.1:9000\"\n"},
        {"no attributes",
         decemberMorning,
         level::info,
         "tavrin: shutting down",
         {},
         "2026/12/20 07:01:02 INFO tavrin: shutting down\n"},
        {"message never quoted",
         decemberMorning,
         level::error,
         "tavrin: a=b \"c\"",
         {{"query", ""}},
         "2026/12/20 07:01:02 ERROR tavrin: a=b \"c\" query=\"\"\n"},
        {"key quoted like a value",
         decemberMorning,
         level::info,
         "tavrin: x",
         {{"odd key", "v"}},
         "2026/12/20 07:01:02 INFO tavrin: x \"odd key\"=v\n"},
        {"diagnostic has no level word",
         decemberMorning,
         std::nullopt,
         "http: accept error: too many open files",
         {},
         "2026/12/20 07:01:02 http: accept error: too many open files\n"},
        {"fields zero-padded",
         981173106,
         level::info,
         "tavrin: x",
         {},
         "2001/02/03 04:05:06 INFO tavrin: x\n"},
    };
    for (const lineCase& c : cases)
        EXPECT_EQ(formatLineOf(c), c.want) << c.name;
}

TEST(formatLine, usesLocalTime) {
    // POSIX zone texts count hours west of UTC as positive, hence the minus sign.
    scopedTZ nine("XST-9");  // nine hours east of UTC, no tz database needed
    EXPECT_EQ(formatLine(decemberMorning, level::info, "tavrin: x", {}),
              "2026/12/20 16:01:02 INFO tavrin: x\n");
    // Nine hours after 20:00 is past midnight, so the day, month and year have to change along
    // with the hour.
    EXPECT_EQ(formatLine(1798747200, std::nullopt, "new year", {}),  // 2026-12-31 20:00 UTC
              "2027/01/01 05:00:00 new year\n");
}

// The JSON line: local time with milliseconds and the zone's offset, the
// level word, the message, then each attribute as a string member, escaped
// by the JSON rules and cut at the same bound as a text value.
TEST(formatJSONLine, writesOneObjectPerLine) {
    scopedTZ nine("XST-9");
    const std::timespec t{decemberMorning, 7'250'000};
    EXPECT_EQ(formatJSONLine(t, level::info, "tavrin: x", {{"addr", ":8092"}, {"empty", ""}}),
              R"({"time":"2026-12-20T16:01:02.007+09:00","level":"INFO","msg":"tavrin: x",)"
              R"("addr":":8092","empty":""})"
              "\n");
    EXPECT_EQ(formatJSONLine(t, level::error, "tavrin: query failed",
                             {{"query", "a \"b\"\n<c>\xff"}, {"error", std::string(1025, 'e')}}),
              R"({"time":"2026-12-20T16:01:02.007+09:00","level":"ERROR",)"
              R"("msg":"tavrin: query failed","query":"a \"b\"\n\u003cc\u003e\ufffd",)"
              R"("error":")" +
                  std::string(1024, 'e') + R"(..."})" + "\n");
    // The server's diagnostics have no level; a zone west of UTC.
    scopedTZ west("XST+3:30");
    EXPECT_EQ(formatJSONLine({decemberMorning, 999'999'999}, std::nullopt, "http: x", {}),
              R"({"time":"2026-12-20T03:31:02.999-03:30","msg":"http: x"})"
              "\n");
}

struct cutCase {
    const char* name;
    std::string value;
    std::string written;  // after "k="
};

// Values over 1,024 bytes keep their first 1,024 and "...", then go through
// the quoting rule, which also escapes a character cut in two; keys and
// values up to the bound stay whole.
TEST(formatLine, cutsValuesLongerThanOneKibibyte) {
    const std::string a1024(1024, 'a');
    std::string e512;  // 512 two-byte characters
    for (int i = 0; i < 512; ++i)
        e512 += "\xc3\xa9";
    // In quotedCut the "a " takes two of the 1,024 bytes, which leaves 1,022 of the letters. In
    // cutInsideACharacter the value is 1,025 bytes long; the cut keeps the x, 511 whole characters
    // and the first byte of the last one. That lone byte is invalid UTF-8, so it forces quotes and
    // is written as \xc3.
    const std::vector<cutCase> cases{
        {"atTheBound", a1024, a1024},
        {"oneOver", a1024 + "b", a1024 + "..."},
        {"muchOver", a1024 + std::string(1 << 20, 'b'), a1024 + "..."},
        {"quotedCut", "a " + std::string(1100, 'a'), "\"a " + std::string(1022, 'a') + "...\""},
        {"cutOnACharacterBoundary", e512 + "\xc3\xa9", e512 + "..."},
        {"cutInsideACharacter", "x" + e512, "\"x" + e512.substr(0, 1022) + "\\xc3...\""},
        {"escapesCountAsTheirBytes", std::string(1025, '\n'),
         "\"" +
             [] {
                 // The bound is applied before escaping: 1,024 line feeds are kept and take up
                 // 2,048 characters once written.
                 std::string out;
                 for (int i = 0; i < 1024; ++i)
                     out += "\\n";
                 return out;
             }() +
             "...\""},
    };
    for (const cutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = formatLine(decemberMorning, level::error, "m", {{"k", c.value}});
        // The stamp and the space after it are 20 characters, so leaving them out makes the test
        // independent of the zone.
        EXPECT_EQ(line.substr(20), "ERROR m k=" + c.written + "\n");
    }
    // The bound is on values alone, so a key of 2,000 bytes is written whole.
    const std::string longKey(2000, 'k');
    EXPECT_EQ(formatLine(decemberMorning, std::nullopt, "m", {{longKey, "v"}}).substr(20),
              "m " + longKey + "=v\n");
}

// Splits "YYYY/MM/DD HH:MM:SS rest" into the rest; nullopt without a stamp.
std::optional<std::string> afterStamp(std::string_view line) {
    // A d stands for any digit and every other character for itself. Only the form is checked, so
    // a month of 99 would pass; a line of just these 20 characters gives an empty rest.
    constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return std::nullopt;
    }
    return std::string(line.substr(shape.size()));
}

TEST(log, writesOneStampedLinePerCall) {
    scopedTZ nine("XST-9");
    capturedOutput output;
    // The clock is read before and after the calls, and each stamp has to equal one of the two
    // readings, so a second that ticks over in between does no harm.
    const std::time_t before = std::time(nullptr);
    logInfo("tavrin: gateway listening", {{"addr", ":8092"}});
    logError("tavrin: query failed", {{"query", "restart everything"}, {"error", "no"}});
    log(level::info, "tavrin: shutting down");
    diagnostic("http: panic serving 127.0.0.1:4242");
    // The line feed must not be doubled, or splitLines would return an empty sixth line.
    diagnostic("http: already ends in a line feed\n");
    const std::time_t after = std::time(nullptr);

    // Nothing has read from the pipe so far; that works because five short lines fit in its
    // buffer.
    output.closeWriter();
    const auto lines = splitLines(output.readAll());
    const std::vector<std::string> want = {
        "INFO tavrin: gateway listening addr=:8092",
        "ERROR tavrin: query failed query=\"restart everything\" error=no",
        "INFO tavrin: shutting down",
        "http: panic serving 127.0.0.1:4242",
        "http: already ends in a line feed",
    };
    // Fatal, because the loop uses the same index for both lists.
    ASSERT_EQ(lines.size(), want.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto rest = afterStamp(lines[i]);
        ASSERT_TRUE(rest.has_value()) << lines[i];
        EXPECT_EQ(*rest, want[i]);
        // The stamp is the local time of the call, not UTC.
        const std::string stamp = lines[i].substr(0, 19);
        EXPECT_TRUE(stamp == formatLine(before, std::nullopt, "", {}).substr(0, 19) ||
                    stamp == formatLine(after, std::nullopt, "", {}).substr(0, 19))
            << stamp;
    }
}

TEST(logConcurrency, linesFromConcurrentThreadsNeverInterleave) {
    constexpr int threads = 4;
    constexpr int perThread = 300;
    const std::string padding(180, 'p');
    capturedOutput output;
    std::vector<std::thread> writers;
    for (int w = 0; w < threads; ++w) {
        // The number is captured by value because the loop goes on changing w. The padding can be
        // a reference, as the threads are joined before it goes away.
        writers.emplace_back([w, &padding] {
            const std::string id = std::to_string(w);
            for (int i = 0; i < perThread; ++i) {
                logInfo("tavrin: burst", {{"writer", id}, {"pad", padding}});
            }
        });
    }
    // Drain while writing so the pipe never fills and blocks the writers.
    std::string all;
    // The 1,200 lines of 233 bytes make 279,600 bytes, more than the 65,536 a Linux pipe holds by
    // default. The text is looked at only after this thread has been joined.
    std::thread reader([&all, &output] { all = output.readAll(); });
    for (auto& t : writers)
        t.join();
    // This order matters: closing before the writers are done would send their remaining lines to
    // standard error, and joining the reader before closing would wait forever.
    output.closeWriter();
    reader.join();

    const auto lines = splitLines(all);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
    int perWriter[threads] = {};
    const std::string prefix = "INFO tavrin: burst writer=";
    const std::string suffix = " pad=" + padding;
    for (const auto& line : lines) {
        const auto rest = afterStamp(line);
        ASSERT_TRUE(rest.has_value()) << line;
        // The 1 is the writer's single digit, so this check holds for at most ten threads.
        ASSERT_EQ(rest->size(), prefix.size() + 1 + suffix.size()) << line;
        ASSERT_TRUE(rest->starts_with(prefix) && rest->ends_with(suffix)) << line;
        const char w = (*rest)[prefix.size()];
        ASSERT_TRUE(w >= '0' && w < '0' + threads) << line;
        ++perWriter[w - '0'];
    }
    // The total alone would not show a line that was lost for one writer and doubled for another.
    for (int w = 0; w < threads; ++w)
        EXPECT_EQ(perWriter[w], perThread) << "writer " << w;
}

}  // namespace
}  // namespace tavrin::logging

namespace tavrin::logging {
namespace {

// Deferred lines come out whole and in order, the last of them by the time
// the writer has stopped; without a writer a line is written at once.
TEST(logDeferredConcurrency, writesEveryLineInOrderByTheStop) {
    capturedOutput output;
    std::string all;
    std::thread reader([&] { all = output.readAll(); });
    const attr at[] = {{"n", "0"}};
    logDeferred(level::info, "tavrin: before", at);
    startDeferredWriter();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            const std::string v(2000, 'v');
            for (int i = 0; i < 500; ++i) {
                const std::string n = std::to_string(t) + "-" + std::to_string(i);
                const attr attrs[] = {{"n", n}, {"v", v}};
                logDeferred(level::info, "tavrin: request", attrs);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    stopDeferredWriter();
    logDeferred(level::info, "tavrin: after", at);
    output.closeWriter();
    reader.join();
    const auto lines = splitLines(all);
    ASSERT_EQ(lines.size(), 2002u);
    EXPECT_EQ(afterStamp(lines.front()), "INFO tavrin: before n=0");
    EXPECT_EQ(afterStamp(lines.back()), "INFO tavrin: after n=0");
    std::vector<int> next(4, 0);
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const auto rest = afterStamp(lines[i]);
        ASSERT_TRUE(rest) << lines[i];
        const int t = (*rest)[std::string_view("INFO tavrin: request n=").size()] - '0';
        ASSERT_TRUE(t >= 0 && t < 4) << *rest;
        EXPECT_EQ(*rest, "INFO tavrin: request n=" + std::to_string(t) + "-" +
                             std::to_string(next[static_cast<std::size_t>(t)]++) +
                             " v=" + std::string(1024, 'v') + "...");
    }
}

}  // namespace
}  // namespace tavrin::logging
