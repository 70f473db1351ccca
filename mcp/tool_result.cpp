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
    // With others, the items that are not text are kept there too.
    contentWalk& restart(json::array* others) {
        misshapen_ = false;
        document_.reset();
        texts_.clear();
        others_ = others;
        if (others_ != nullptr) others_->clear();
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
        if (!isTextType(type)) {
            if (others_ == nullptr) return;
            if (auto item = json::parse(raw)) others_->push_back(std::move(*item));
            return;
        }
        if (document_) return;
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
    json::array* others_ = nullptr;
};

// The result's own members, with the content walked on the way.
class resultScan final : public json::rawVisitor {
  public:
    explicit resultScan(toolExtras* extras) : extras_(extras) {}

    json::rawVisitor* enterMember(std::string_view key) override {
        if (!json::fillsField(key, "content")) return nullptr;
        return &walk.restart(extras_ != nullptr ? &extras_->content : nullptr);
    }
    void member(std::string_view key, std::string_view raw) override {
        fields_.member(key, raw);
        if (extras_ != nullptr && json::fillsField(key, "structuredContent")) structured = raw;
    }

    // The extras' structured content, once the scan has ended.
    void keepStructured() {
        if (extras_ == nullptr || structured.empty()) return;
        if (json::rawKind(structured) == json::kind::null) return;
        if (auto value = json::parse(structured)) extras_->structured = std::move(*value);
    }

    std::array<std::string_view, 2> found;  // "isError" and "content"
    contentWalk walk;
    std::string_view structured;  // the raw "structuredContent", when extras are kept

  private:
    toolExtras* extras_;
    json::fieldScan fields_{resultFields, found};
};

}  // namespace

toolResult normaliseToolResult(std::string_view rawResult, toolExtras* extras) {
    resultScan scan(extras);
    auto type = json::scanRaw(rawResult, scan);
    if (type) scan.keepStructured();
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

}  // namespace tavrin::mcp
