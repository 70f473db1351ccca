/*
 * Converts between the text of HTTP messages and the request and response fields. On the way in,
 * splitTarget fills the path and query that routing uses; on the way out, appendHead builds the
 * whole header block, drawing on the reason phrase, body rule and content sniffing here. The body
 * is not written here: the caller sends it separately and must apply the same bodyAllowed rule, or
 * the framing would disagree with the head. Only dateCache keeps state between calls, and it takes
 * no lock, so each instance belongs to one thread.
 */
#include "http/server/wire.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>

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

void appendCleanValue(std::string& out, std::string_view value) {
    // A line break inside a value would end the header line early and turn the rest into a header
    // of its own, so each CR or LF becomes a space.
    for (const char c : value)
        out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void appendDecimal(std::string& out, std::size_t v) {
    // Twenty digits hold the largest 64-bit value, 18446744073709551615. They are filled from the
    // end backwards, and the do loop runs once even for 0, which gives "0".
    char digits[20];
    std::size_t start = sizeof digits;
    do {
        digits[--start] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    out.append(digits + start, sizeof digits - start);
}

// appendHead derives these headers from the body size and its connection argument, so copies set
// by a handler are left out. A handler's "Connection: close" still takes effect, through
// wantsClose.
bool isServerHeader(std::string_view name) {
    return boost::beast::iequals(name, "Content-Length") ||
           boost::beast::iequals(name, "Transfer-Encoding") ||
           boost::beast::iequals(name, "Connection");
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
    // Every Connection header is read as a comma-separated list, so "keep-alive, close" counts as
    // a wish to close.
    for (const auto& h : res.headers)
        if (boost::beast::iequals(h.name, "Connection") &&
            boost::beast::http::token_list(h.value).exists("close"))
            return true;
    return false;
}

void appendHead(std::string& out, const response& res, std::string_view date,
                connectionHeader connection) {
    out.append("HTTP/1.1 ");
    // The status code must have three digits: 7 is written as "007" and 42 as "042".
    if (res.status < 100) out.append(res.status < 10 ? "00" : "0");
    appendDecimal(out, res.status);
    out.push_back(' ');
    if (const std::string_view reason = reasonPhrase(res.status); !reason.empty()) {
        out.append(reason);
    } else {
        out.append("status code ");
        appendDecimal(out, res.status);
    }
    out.append("\r\n");

    bool haveDate = false;
    bool haveType = false;
    for (const auto& h : res.headers) {
        // A name that is not a token would break the header syntax, so that header is dropped. The
        // skip comes before the two flags are set, so only headers really written can suppress the
        // defaults below.
        if (!isToken(h.name) || isServerHeader(h.name)) continue;
        haveDate = haveDate || boost::beast::iequals(h.name, "Date");
        haveType = haveType || boost::beast::iequals(h.name, "Content-Type");
        out.append(h.name);
        out.append(": ");
        appendCleanValue(out, h.value);
        out.append("\r\n");
    }
    if (!haveDate) {
        out.append("Date: ");
        out.append(date);
        out.append("\r\n");
    }
    if (bodyAllowed(res.status)) {
        out.append("Content-Length: ");
        // The length is that of the body even for HEAD, where the caller sends none. An empty body
        // gives "Content-Length: 0", which tells a peer on a kept connection that the answer is
        // complete.
        appendDecimal(out, res.body.size());
        out.append("\r\n");
        if (!haveType && !res.body.empty()) {
            out.append("Content-Type: ");
            out.append(sniffContentType(res.body));
            out.append("\r\n");
        }
    }
    // With none, nothing is written, since HTTP/1.1 connections persist by default; HTTP/1.0 peers
    // need keep-alive spelled out.
    if (connection == connectionHeader::close) out.append("Connection: close\r\n");
    if (connection == connectionHeader::keepAlive) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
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
