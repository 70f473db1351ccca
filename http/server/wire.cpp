#include "http/server/wire.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>
#include <cstring>

#include "text/text.hpp"

namespace tavrin::http::wire {

namespace {

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX pairs and leaves every other byte as it is, including "+". On false, out holds the
// part decoded so far and must not be used.
bool percentDecode(std::string_view in, std::string& out) {
    std::size_t i = in.find('%');
    out.assign(in.substr(0, i));
    // Without a "%", the substr above has already copied the whole input.
    if (i == std::string_view::npos) return true;
    out.reserve(in.size());
    for (; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // An escape needs three bytes, the "%" included. For "a%2" the "%" is at 1, which leaves 2
        // bytes, so the input fails before anything past its end is read.
        if (in.size() - i < 3) return false;
        const int hi = hexValue(in[i + 1]);
        const int lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        // For "%2F" this gives 2 * 16 + 15 = 47, a "/". Once decoded, it cannot be told from a
        // slash that was sent plainly.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

bool isTokenChar(unsigned char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (const char c : s)
        if (!isTokenChar(static_cast<unsigned char>(c))) return false;
    return true;
}

// Control bytes that never occur in text; tab, line feed, form feed, carriage
// return and escape do.
bool isBinaryByte(unsigned char c) noexcept {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A case-insensitive opening tag followed by a space or ">".
bool opensWith(std::string_view data, std::string_view tag) noexcept {
    // One byte must follow the tag, so "<HTML" on its own does not match, "<HTML>" does, and
    // "<HTMLX" fails on the last test.
    if (data.size() < tag.size() + 1) return false;
    if (!boost::beast::iequals(data.substr(0, tag.size()), tag)) return false;
    const char next = data[tag.size()];
    return next == ' ' || next == '>';
}

// Writes a response head into storage sized for it beforehand: each piece is
// a copy through a cursor, with no capacity check or terminator per piece.
struct headWriter {
    char* at;

    void put(std::string_view s) noexcept {
        std::memcpy(at, s.data(), s.size());
        at += s.size();
    }
    void put(char c) noexcept { *at++ = c; }
    void putDecimal(std::size_t v) noexcept {
        std::size_t digits = 1;
        for (std::size_t rest = v; rest >= 10; rest /= 10)
            ++digits;
        at += digits;
        char* p = at;
        do {
            *--p = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
    }
    void putCleanValue(std::string_view value) noexcept {
        for (const char c : value)
            *at++ = c == '\r' || c == '\n' ? ' ' : c;
    }
};

// The most digits a std::size_t or unsigned takes in decimal.
constexpr std::size_t maxDecimal = 20;

bool isServerHeader(std::string_view name) {
    return sameHeaderName(name, "Content-Length") || sameHeaderName(name, "Transfer-Encoding") ||
           sameHeaderName(name, "Connection");
}

}  // namespace

bool splitTarget(request& req) {
    const std::string_view target = req.target;
    std::string_view rawPath;
    std::string_view query;
    if (!target.empty() && target.front() == '/') {
        // Only the first "?" splits: "/a?b?c" gives the path "/a" and the query "b?c".
        const std::size_t mark = target.find('?');
        rawPath = target.substr(0, mark);
        if (mark != std::string_view::npos) query = target.substr(mark + 1);
    } else {
        const auto uri = boost::urls::parse_absolute_uri(target);
        // The absolute form must name an authority, so "mailto:x" is refused, and "*" already
        // fails to parse.
        if (!uri || !uri->has_authority()) return false;
        // The still encoded parts are taken so that both target forms go through the same
        // percentDecode. They point into target's own characters and so outlive uri.
        rawPath = uri->encoded_path();
        query = uri->encoded_query();
    }
    if (!percentDecode(rawPath, req.path)) return false;
    // The query is stored undecoded, unlike the path, which lets a redirect append it to Location
    // unchanged.
    req.query.assign(query);
    return true;
}

std::string escapePath(std::string_view path) {
    constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        // The unsigned copy matters for bytes from 0x80 up: a negative char would give a negative
        // index into hexDigits.
        const auto c = static_cast<unsigned char>(ch);
        // "%" and "?" are not in the kept set. They become "%25" and "%3F", so a decoded path
        // containing them reads back as the same path and does not start a query.
        const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                          (c >= 'A' && c <= 'Z') ||
                          std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hexDigits[c >> 4]);
            out.push_back(hexDigits[c & 0xF]);
        }
    }
    return out;
}

std::string_view sniffContentType(std::string_view body) {
    constexpr std::size_t sniffLength = 512;
    const std::string_view head = body.substr(0, sniffLength);
    const std::size_t start = head.find_first_not_of("\t\n\x0c\r ");
    // An empty or all-blank body has no start and skips the tag test. It then passes the loop
    // below and counts as plain text.
    if (start != std::string_view::npos &&
        (opensWith(head.substr(start), "<!DOCTYPE HTML") || opensWith(head.substr(start), "<HTML")))
        return "text/html; charset=utf-8";
    for (std::size_t i = 0; i < head.size();) {
        const auto c = static_cast<unsigned char>(head[i]);
        if (c < 0x80) {
            if (isBinaryByte(c)) return "application/octet-stream";
            ++i;
            continue;
        }
        // Decoded from the whole body so a character cut at the limit still counts.
        const text::decoded d = text::decodeUTF8(body.substr(i));
        if (!d.valid) return "application/octet-stream";
        // This may step past the end of head: a three-byte character starting at 511 moves i to
        // 514, which simply ends the loop.
        i += d.size;
    }
    return "text/plain; charset=utf-8";
}

std::string_view reasonPhrase(unsigned status) noexcept {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            // Empty means no known phrase, and appendHead then writes its own text for the status.
            return "";
    }
}

bool bodyAllowed(unsigned status) noexcept {
    // HTTP gives 1xx, 204 and 304 answers no body. appendHead uses this to leave out
    // Content-Length, and answer uses it to leave out the body bytes, so the two stay in step.
    return status >= 200 && status != 204 && status != 304;
}

bool wantsClose(const response& res) {
    for (const auto& h : res.headers)
        if (sameHeaderName(h.name, "Connection") &&
            boost::beast::http::token_list(h.value).exists("close"))
            return true;
    return false;
}

void appendHead(std::string& out, const response& res, std::string_view date,
                connectionHeader connection) {
    using namespace std::string_view_literals;
    const std::string_view reason = reasonPhrase(res.status);
    const bool withLength = bodyAllowed(res.status) && connection != connectionHeader::streamed;
    bool haveType = false;
    // What the pieces below can take at most, so they are written into
    // storage resized once.
    std::size_t bound = "HTTP/1.1 00 \r\n"sv.size() + maxDecimal +
                        (reason.empty() ? "status code "sv.size() + maxDecimal : reason.size()) +
                        "Date: \r\n"sv.size() + date.size() + "Content-Length: \r\n"sv.size() +
                        maxDecimal + "Connection: keep-alive\r\n\r\n"sv.size();
    for (const auto& h : res.headers) {
        bound += h.name.size() + ": \r\n"sv.size() + h.value.size();
        haveType = haveType || sameHeaderName(h.name, "Content-Type");
    }
    const std::string_view sniffed =
        withLength && !haveType && !res.body.empty() ? sniffContentType(res.body) : ""sv;
    bound += "Content-Type: \r\n"sv.size() + sniffed.size();

    const std::size_t start = out.size();
    out.resize_and_overwrite(start + bound, [&](char* data, std::size_t) noexcept {
        headWriter w{data + start};
        w.put("HTTP/1.1 "sv);
        if (res.status < 100) w.put(res.status < 10 ? "00"sv : "0"sv);
        w.putDecimal(res.status);
        w.put(' ');
        if (!reason.empty()) {
            w.put(reason);
        } else {
            w.put("status code "sv);
            w.putDecimal(res.status);
        }
        w.put("\r\n"sv);

        bool haveDate = false;
        for (const auto& h : res.headers) {
            if (!isToken(h.name) || isServerHeader(h.name)) continue;
            haveDate = haveDate || sameHeaderName(h.name, "Date");
            w.put(h.name);
            w.put(": "sv);
            w.putCleanValue(h.value);
            w.put("\r\n"sv);
        }
        if (!haveDate) {
            w.put("Date: "sv);
            w.put(date);
            w.put("\r\n"sv);
        }
        if (withLength) {
            w.put("Content-Length: "sv);
            w.putDecimal(res.body.size());
            w.put("\r\n"sv);
            if (!sniffed.empty()) {
                w.put("Content-Type: "sv);
                w.put(sniffed);
                w.put("\r\n"sv);
            }
        }
        if (connection == connectionHeader::close || connection == connectionHeader::streamed)
            w.put("Connection: close\r\n"sv);
        if (connection == connectionHeader::keepAlive) w.put("Connection: keep-alive\r\n"sv);
        w.put("\r\n"sv);
        return static_cast<std::size_t>(w.at - data);
    });
}

std::string_view dateCache::now() {
    static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::time(nullptr);
    // The text is rebuilt only when the second changes. The view returned points into text_, so it
    // must be copied or used before a later call rewrites it.
    if (t != second_) {
        second_ = t;
        std::tm tm{};
        // gmtime_r fills the local tm, whereas gmtime would share one static buffer among the loop
        // threads.
        gmtime_r(&t, &tm);
        std::string& s = text_;
        s.clear();
        const auto two = [&s](int v) {
            s.push_back(static_cast<char>('0' + v / 10 % 10));
            s.push_back(static_cast<char>('0' + v % 10));
        };
        s.append(days[tm.tm_wday]);
        s.append(", ");
        two(tm.tm_mday);
        s.push_back(' ');
        s.append(months[tm.tm_mon]);
        s.push_back(' ');
        // tm_year counts from 1900, so 125 becomes 2025, which is written as the pairs 20 and 25.
        const int year = tm.tm_year + 1900;
        two(year / 100);
        two(year % 100);
        s.push_back(' ');
        two(tm.tm_hour);
        s.push_back(':');
        two(tm.tm_min);
        s.push_back(':');
        two(tm.tm_sec);
        s.append(" GMT");
    }
    return text_;
}

}  // namespace tavrin::http::wire
