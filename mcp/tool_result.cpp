#include "mcp/tool_result.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "json/read.hpp"

namespace tavrin::mcp {

namespace {

constexpr std::array<std::string_view, 2> resultFields{"isError", "content"};
constexpr std::array<std::string_view, 2> itemFields{"type", "text"};

// A string member by the record rule: absent or null is the empty string;
// any other type fails the decode.
bool stringField(std::string_view raw) {
    if (raw.empty()) return true;
    const json::kind k = json::rawKind(raw);
    return k == json::kind::null || k == json::kind::string;
}

bool isTextType(std::string_view raw) {
    if (raw == R"("text")") return true;
    return json::rawKind(raw) == json::kind::string && json::decodeString(raw) == "text";
}

// Walks the content items in order as the scan of the result meets them:
// checks every item's shape and keeps what the normalised value needs, the
// first text that is one JSON document (in its written form) or else the
// texts seen.
class contentWalk final : public json::rawVisitor {
  public:
    // A repeated "content" member starts the walk again: the last one counts.
    contentWalk& restart() {
        misshapen_ = false;
        document_.reset();
        texts_.clear();
        return *this;
    }

    json::rawVisitor* enterElement() override {
        item_ = {};
        return &fields_;
    }

    void element(std::string_view raw) override {
        if (misshapen_) return;
        const json::kind k = json::rawKind(raw);
        if (k == json::kind::null) return;
        if (k != json::kind::object) {
            misshapen_ = true;
            return;
        }
        const auto [type, text] = item_;
        if (!stringField(type) || !stringField(text)) {
            misshapen_ = true;
            return;
        }
        if (document_ || !isTextType(type)) return;
        std::string written;
        if (!text.empty()) {
            written.reserve(text.size());
            if (json::rewriteString(written, text)) {
                document_ = json::writtenText{std::move(written)};
                return;
            }
        }
        texts_.emplace_back(json::decodeString(text));
    }

    bool misshapen() const noexcept { return misshapen_; }

    json::value take() {
        if (document_) return std::move(*document_);
        if (texts_.size() == 1) return std::move(texts_.front());
        if (texts_.empty()) return json::value(nullptr);
        return json::value(std::move(texts_));
    }

  private:
    std::array<std::string_view, 2> item_;  // the current item's "type" and "text"
    json::fieldScan fields_{itemFields, item_};
    bool misshapen_ = false;
    std::optional<json::writtenText> document_;
    json::array texts_;
};

// The result's own members, with the content walked on the way.
class resultScan final : public json::rawVisitor {
  public:
    json::rawVisitor* enterMember(std::string_view key) override {
        return json::fillsField(key, "content") ? &walk.restart() : nullptr;
    }
    void member(std::string_view key, std::string_view raw) override { fields_.member(key, raw); }

    std::array<std::string_view, 2> found;  // "isError" and "content"
    contentWalk walk;

  private:
    json::fieldScan fields_{resultFields, found};
};

}  // namespace

toolResult normaliseToolResult(std::string_view rawResult) {
    resultScan scan;
    auto type = json::scanRaw(rawResult, scan);
    // Without the shape, the raw text itself, as a string.
    auto asText = [&](bool isError) {
        return toolResult{json::value(std::string(rawResult)), isError};
    };
    if (!type) return asText(false);
    if (*type == json::kind::null) return {};
    if (*type != json::kind::object) return asText(false);
    const auto [flag, content] = scan.found;
    const bool isError = flag == "true";
    if (content.empty() || json::rawKind(content) == json::kind::null) return {{}, isError};
    if (json::rawKind(content) != json::kind::array) return asText(isError);
    if (scan.walk.misshapen()) return asText(isError);
    return {scan.walk.take(), isError};
}

toolExtras extrasOf(std::string_view rawResult) {
    toolExtras extras;
    auto result = json::parse(rawResult);
    if (!result || !result->isObject()) return extras;
    const json::object& members = result->asObject();
    if (const json::value* content = members.find("content");
        content != nullptr && content->isArray()) {
        for (const json::value& item : content->asArray()) {
            const json::value* type = item.isObject() ? item.asObject().find("type") : nullptr;
            if (type != nullptr && type->isString() && type->asString() == "text") continue;
            extras.content.push_back(item);
        }
    }
    if (const json::value* structured = members.find("structuredContent");
        structured != nullptr && !structured->isNull())
        extras.structured = *structured;
    return extras;
}

}  // namespace tavrin::mcp
