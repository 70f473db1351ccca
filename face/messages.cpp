#include "face/messages.hpp"

#include "json/read.hpp"
#include "json/write.hpp"

namespace tavrin::face {

namespace {

std::optional<clientMessage> refuse(messageRefusal& refusal, int code, std::string message) {
    refusal.code = code;
    refusal.message = std::move(message);
    return std::nullopt;
}

bool usableID(const json::value& id) {
    return id.isString() || id.isInteger() || id.isUnsigned();
}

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
    auto parsed = json::parse(body);
    if (!parsed) return refuse(refusal, parseErrorCode, "Parse error: " + parsed.error().message());
    if (parsed->isArray()) {
        refusal.batch = true;
        return refuse(refusal, invalidRequestCode, "Invalid Request: batches are not accepted");
    }
    if (!parsed->isObject())
        return refuse(refusal, invalidRequestCode, "Invalid Request: not a JSON-RPC message");
    const json::object& message = parsed->asObject();
    const json::value* id = message.find("id");
    if (id != nullptr && usableID(*id)) refusal.id = json::write(*id);
    const json::value* version = message.find("jsonrpc");
    if (version == nullptr || !version->isString() || version->asString() != "2.0")
        return refuse(refusal, invalidRequestCode, "Invalid Request: jsonrpc must be \"2.0\"");
    const json::value* method = message.find("method");
    if (method == nullptr) {
        if (message.find("result") != nullptr || message.find("error") != nullptr)
            return refuse(refusal, invalidRequestCode,
                          "Invalid Request: no request of tavrin's waits for an answer");
        return refuse(refusal, invalidRequestCode, "Invalid Request: no method");
    }
    if (!method->isString())
        return refuse(refusal, invalidRequestCode, "Invalid Request: method must be a string");
    if (id != nullptr && !usableID(*id))
        return refuse(refusal, invalidRequestCode,
                      "Invalid Request: id must be a string or an integer");
    clientMessage out;
    out.request = id != nullptr;
    out.id = refusal.id;
    out.method = method->asString();
    if (const json::value* params = message.find("params")) {
        if (!params->isObject())
            return refuse(refusal, invalidParamsCode, "Invalid params: params must be an object");
        out.params = params->asObject();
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
