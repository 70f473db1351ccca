#include "face/messages.hpp"

#include <charconv>
#include <cstdint>

#include "json/read.hpp"
#include "json/write.hpp"

namespace tavrin::face {

namespace {

std::optional<clientMessage> refuse(messageRefusal& refusal, int code, std::string message) {
    refusal.code = code;
    refusal.message = std::move(message);
    return std::nullopt;
}

// A string, or a number written as an integer that fits 64 bits (but -0).
bool usableID(std::string_view raw) {
    if (raw.empty()) return false;
    if (json::rawKind(raw) == json::kind::string) return true;
    if (json::rawKind(raw) != json::kind::number || raw == "-0") return false;
    const bool negative = raw.front() == '-';
    const char* first = raw.data() + (negative ? 1 : 0);
    const char* last = raw.data() + raw.size();
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(first, last, magnitude);
    if (ec != std::errc{} || end != last) return false;
    return !negative || magnitude <= std::uint64_t{1} << 63;
}

// The members of a message that tavrin reads, raw, by their exact names;
// the last of a repeated name counts, as the reader resolves them.
class messageMembers final : public json::rawVisitor {
  public:
    void member(std::string_view key, std::string_view raw) override {
        if (key == "id") {
            id = raw;
        } else if (key == "jsonrpc") {
            version = raw;
        } else if (key == "method") {
            method = raw;
        } else if (key == "params") {
            params = raw;
        } else if (key == "result" || key == "error") {
            answer = true;
        }
    }

    std::string_view id, version, method, params;
    bool answer = false;
};

// Keeps each element's raw text.
class memberTexts final : public json::rawVisitor {
  public:
    explicit memberTexts(std::vector<std::string>& out) : out_(out) {}
    void element(std::string_view raw) override { out_.emplace_back(raw); }

  private:
    std::vector<std::string>& out_;
};

}  // namespace

std::vector<std::string> batchMembers(std::string_view body) {
    std::vector<std::string> out;
    memberTexts visitor(out);
    if (!json::scanRaw(body, visitor)) out.clear();
    return out;
}

std::optional<clientMessage> readClientMessage(std::string_view body, messageRefusal& refusal) {
    messageMembers members;
    auto scanned = json::scanRaw(body, members);
    if (!scanned)
        return refuse(refusal, parseErrorCode, "Parse error: " + scanned.error().message());
    if (*scanned == json::kind::array) {
        refusal.batch = true;
        return refuse(refusal, invalidRequestCode, "Invalid Request: batches are not accepted");
    }
    if (*scanned != json::kind::object)
        return refuse(refusal, invalidRequestCode, "Invalid Request: not a JSON-RPC message");
    const bool usable = usableID(members.id);
    if (usable) {
        refusal.id.clear();
        json::rewrite(refusal.id, members.id);
    }
    if (members.version != "\"2.0\"")
        return refuse(refusal, invalidRequestCode, "Invalid Request: jsonrpc must be \"2.0\"");
    if (members.method.empty()) {
        if (members.answer)
            return refuse(refusal, invalidRequestCode,
                          "Invalid Request: no request of tavrin's waits for an answer");
        return refuse(refusal, invalidRequestCode, "Invalid Request: no method");
    }
    if (json::rawKind(members.method) != json::kind::string)
        return refuse(refusal, invalidRequestCode, "Invalid Request: method must be a string");
    if (!members.id.empty() && !usable)
        return refuse(refusal, invalidRequestCode,
                      "Invalid Request: id must be a string or an integer");
    clientMessage out;
    out.request = !members.id.empty();
    out.id = refusal.id;
    json::decodeString(out.method, members.method);
    if (!members.params.empty()) {
        if (json::rawKind(members.params) != json::kind::object)
            return refuse(refusal, invalidParamsCode, "Invalid params: params must be an object");
        auto params = json::parse(members.params);
        if (params && params->isObject()) out.params = std::move(params->asObject());
    }
    return out;
}

std::string resultMessage(std::string_view id, std::string_view result) {
    std::string out;
    out.reserve(40 + id.size() + result.size());
    out += "{\"jsonrpc\":\"2.0\",\"id\":";
    out += id;
    out += ",\"result\":";
    out += result;
    out += '}';
    return out;
}

std::string errorMessage(std::string_view id, std::string_view error) {
    std::string out;
    out.reserve(40 + id.size() + error.size());
    out += "{\"jsonrpc\":\"2.0\",\"id\":";
    out += id;
    out += ",\"error\":";
    out += error;
    out += '}';
    return out;
}

std::string errorMessage(std::string_view id, int code, std::string_view message) {
    std::string error = "{\"code\":";
    json::writeInteger(error, code);
    error += ",\"message\":";
    json::writeString(error, message);
    error += '}';
    return errorMessage(id, error);
}

}  // namespace tavrin::face
