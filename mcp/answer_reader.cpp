#include "mcp/answer_reader.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "json/read.hpp"
#include "mcp/notification_hook.hpp"
#include "text/text.hpp"

namespace tavrin::mcp {

namespace {

bool isJSONContentType(const std::string* value) {
    if (value == nullptr) return false;
    std::string_view v = *value;
    // Parameters don't count: "application/json; charset=utf-8" is cut to "application/json".
    // Without a semicolon, find gives npos and the whole value stays.
    v = v.substr(0, v.find(';'));
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    constexpr std::string_view want = "application/json";
    if (v.size() != want.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != want[i]) return false;
    }
    return true;
}

bool onlyWhiteSpace(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Whether a message's "id" names another request. Ids we send are integers,
// so a number is compared by value and any other non-null id is not ours.
bool foreignID(std::string_view id, std::optional<std::int64_t> requestID) {
    if (id.empty()) return false;
    const json::kind k = json::rawKind(id);
    if (k == json::kind::null) return false;
    if (k != json::kind::number || !requestID) return true;
    // Compared as a double, so 7.0 and 7e0 also match request 7.
    double value = 0;
    const char* end = id.data() + id.size();
    const auto [at, ec] = std::from_chars(id.data(), end, value);
    return ec != std::errc() || at != end || value != static_cast<double>(*requestID);
}

// decodeMessageInto unpacks the found texts by position, so this order must match its result,
// error, id, method.
constexpr std::array<std::string_view, 4> messageFields{"result", "error", "id", "method"};

// decodeInto, also collecting into requests (when given) the server's
// requests: messages with a method and an id that is not null.
base::result<void> decodeMessageInto(mcpJSONRPCResponse& record, std::string_view text,
                                     std::optional<std::int64_t> requestID,
                                     std::vector<serverRequest>* requests,
                                     std::vector<std::string>* notifications = nullptr) {
    std::array<std::string_view, 4> found;
    json::fieldScan fields(messageFields, found);
    auto type = json::scanRaw(text, fields);
    if (!type) {
        return std::unexpected(base::error("parse response", std::move(type.error())));
    }
    if (*type == json::kind::null) return {};
    if (*type != json::kind::object) {
        return std::unexpected(base::error(
            "parse response", base::error(base::errorKind::parse,
                                          "cannot unmarshal " + std::string(json::kindName(*type)) +
                                              " into a JSON-RPC response")));
    }
    const auto [result, error, id, method] = found;
    if (requests != nullptr && !method.empty() && !id.empty() &&
        json::rawKind(id) != json::kind::null) {
        // A reply echoes the id: one that long is dropped, never echoed.
        if (id.size() <= maxEchoedBytes)
            requests->push_back({std::string(id), std::string(method)});
        return {};
    }
    if (notifications != nullptr && !method.empty() && id.empty() &&
        notificationHook::passedOn(method)) {
        notifications->emplace_back(text);
        return {};
    }
    if (result.empty() && error.empty()) return {};
    if (foreignID(id, requestID)) return {};
    if (!result.empty()) record.Result = result;
    if (!error.empty()) record.Error = error;
    return {};
}

// A retry field's value: decimal digits only, as event streams define it,
// and at most maxRetry, so that no wait overflows the clock's arithmetic.
std::optional<std::chrono::milliseconds> retryValue(std::string_view v) {
    std::int64_t ms = 0;
    const char* end = v.data() + v.size();
    const auto [at, ec] = std::from_chars(v.data(), end, ms);
    if (v.empty() || v.front() == '-' || ec != std::errc() || at != end) return std::nullopt;
    if (ms > maxRetry.count()) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace

base::result<void> decodeInto(mcpJSONRPCResponse& record, std::string_view text,
                              std::optional<std::int64_t> requestID) {
    return decodeMessageInto(record, text, requestID, nullptr);
}

void answerReader::onHead(const http::responseHead& head) {
    jsonBody_ = isJSONContentType(head.findHeader("Content-Type"));
}

// Keeps bytes after what is pending, unless the message would outgrow the
// bound: then the reading ends.
bool answerReader::hold(std::string_view bytes) {
    // With a bound of 10 and 6 bytes pending, 4 more fit and 5 end the reading with nothing
    // appended.
    if (pending_.size() + bytes.size() > maxMessageBytes_) {
        overlong_ = true;
        return false;
    }
    pending_.append(bytes);
    return true;
}

bool answerReader::onBody(std::string_view bytes) {
    if (jsonBody_) return hold(bytes);
    while (!bytes.empty()) {
        const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
        if (nl == nullptr) return hold(bytes);
        const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data());
        std::string_view line = bytes.substr(0, end);
        // A line that lies whole in this piece is read in place, without copying. One begun
        // earlier is completed in pending_, and line then views that buffer, so it may be cleared
        // only after takeLine.
        if (!pending_.empty()) {
            if (!hold(line)) return false;
            line = pending_;
        } else if (line.size() > maxMessageBytes_) {
            overlong_ = true;
            return false;
        }
        // Stripped after the size check, so a "\r" counts towards the bound.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!takeLine(line)) return false;
        pending_.clear();
        bytes.remove_prefix(end + 1);
    }
    return true;
}

void answerReader::finish() {
    // After a failure or an overlong line, pending_ may hold a fragment, which must not be decoded
    // as a message.
    if (finished_ || overlong_ || failure_) return;
    finished_ = true;
    if (jsonBody_) {
        if (!onlyWhiteSpace(pending_)) decodeMessage(pending_);
        return;
    }
    if (pending_.empty()) return;
    std::string_view line = pending_;
    if (line.back() == '\r') line.remove_suffix(1);
    // The return value has nothing left to stop; a decoding error remains readable through
    // failure().
    takeLine(line);
}

// finished_ must be reset, or finish() would skip the next stream's last line. The last event id
// and retry value stay, and jsonBody_ stands until the next onHead().
void answerReader::restart() {
    pending_.clear();
    finished_ = false;
}

bool answerReader::takeLine(std::string_view line) {
    if (rules_ == streamRules::resumable) return takeField(line);
    constexpr std::string_view prefix = "data: ";
    // The space is required here: "data:{}" is skipped by these rules but decoded by takeField.
    if (!line.starts_with(prefix)) return true;
    return decodeMessage(line.substr(prefix.size()));
}

// One line of an event stream: the field name up to the first colon, its
// value after it with one leading space dropped.
bool answerReader::takeField(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return true;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (name == "data") {
        // A priming event's empty data holds no message.
        if (onlyWhiteSpace(value)) return true;
        return decodeMessage(value);
    }
    if (name == "id") {
        // An id with NUL is no id at all; one that could not go back in a
        // header as it came leaves the stream with none to resume from.
        if (value.find('\0') != std::string_view::npos) return true;
        if (value.empty() || (value.size() <= maxEchoedBytes && text::visibleASCII(value))) {
            lastEventID_.assign(value);
            refusedEventID_ = false;
        } else {
            lastEventID_.clear();
            refusedEventID_ = true;
        }
    } else if (name == "retry") {
        if (const auto ms = retryValue(value)) retry_ = *ms;
    }
    return true;
}

bool answerReader::decodeMessage(std::string_view text) {
    auto r = decodeMessageInto(record_, text, requestID_, &serverRequests_, &notifications_);
    if (!r) {
        failure_ = std::move(r.error());
        return false;
    }
    return true;
}

}  // namespace tavrin::mcp
