// The lines a stdio MCP server writes on its stdout: bytes in, as they
// arrive and in pieces of any size; each whole line out, or, for a line
// longer than the bound, its length and the id of the message it held when
// that id stands at the line's start or its end (as the official SDKs write
// their answers), so the call it answers can fail at once. No descriptors
// and no clock: the channel reads the pipe, the reader only reads bytes.
//
// Thread rules: one reader per pipe, used on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::mcp {

// An id as answers carry it: the integer the client sent, perhaps written
// as a double (1.0); nullopt for any other value. raw is a value's raw text.
std::optional<std::int64_t> messageID(std::string_view raw);

// What the reader hands on.
class lineEvents {
  public:
    // A whole line without its "\n" and one "\r" before that; the receiver
    // may move from it.
    virtual void onLine(std::string& line) = 0;
    // A line of bytes bytes (its "\n" not counted) over the bound, read
    // past; head is its first bytes (at least 1 KiB of it, when it is that
    // long), id that of the message it held, when it could be told.
    virtual void onOverlong(std::size_t bytes, std::string_view head,
                            std::optional<std::int64_t> id) = 0;

  protected:
    ~lineEvents() = default;
};

class lineReader {
  public:
    // maxLineBytes: the longest line handed on whole, without its "\n".
    explicit lineReader(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

    // The next bytes of the stream: each line they end goes to events, in
    // order.
    void take(std::string_view bytes, lineEvents& events);
    // The stream ended: a last line that did not end goes to events as if
    // it had, for a reader that wants it.
    void end(lineEvents& events);

  private:
    void keepHead(std::string_view piece);
    void keepTail(std::string_view piece);
    void lineEnded(lineEvents& events);

    std::size_t maxLineBytes_;
    std::string line_;  // of the line being read
    bool overlong_ = false;
    std::size_t overlongBytes_ = 0;
    std::string head_;  // of the line being read past
    std::string tail_;
};

}  // namespace tavrin::mcp
