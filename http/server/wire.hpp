// The server's wire forms: the request target split into path and query, the
// response head written by hand (status line, the handler's headers, Date,
// Content-Length, a sniffed Content-Type, Connection) and the fixed answers
// sent before a connection is dropped. Internal to the HTTP server; pure
// functions, except dateCache, which belongs to one loop.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tavrin::http::wire {

// Sets req.path (percent-decoded) and req.query (raw, without "?") from
// req.target, which is in origin-form ("/p?q") or absolute-form
// ("http://host/p?q"). False for any other target or a malformed escape.
bool splitTarget(request& req);

// The path escaped for a Location header: unreserved characters and
// "$&+,/:;=@" stay, every other byte becomes %XX.
std::string escapePath(std::string_view path);

// The label for a body whose handler set no Content-Type: HTML by its
// opening tag, text when the first 512 bytes are UTF-8 without binary
// control bytes, otherwise octet stream.
std::string_view sniffContentType(std::string_view body);

// The reason phrase for a status code, or "" when it has none registered.
std::string_view reasonPhrase(unsigned status) noexcept;

// False for 1xx, 204 and 304, which carry neither body nor Content-Length.
bool bodyAllowed(unsigned status) noexcept;

// True when the handler asked for the connection to close (Connection: close).
bool wantsClose(const response& res);

// streamed: Connection: close and no Content-Length, for a body that runs
// to the close.
enum class connectionHeader { none, close, keepAlive, streamed };

// Appends the status line and headers for res, ending with the blank line.
// The handler's own Content-Length, Transfer-Encoding and Connection headers
// are replaced by the server's; CR and LF in values become spaces.
void appendHead(std::string& out, const response& res, std::string_view date,
                connectionHeader connection);

// The current second as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// formatted once per second. One per loop; not thread-safe.
class dateCache {
  public:
    std::string_view now();

  private:
    std::time_t second_ = -1;
    std::string text_;
};

inline constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr std::string_view badRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";
inline constexpr std::string_view headerTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
inline constexpr std::string_view requestTimeoutAnswer =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n408 Request Timeout";
inline constexpr std::string_view overloadedAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n503 Service Unavailable";
inline constexpr std::string_view bodyTooLargeAnswer =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n413 Request Entity Too Large";

}  // namespace tavrin::http::wire
