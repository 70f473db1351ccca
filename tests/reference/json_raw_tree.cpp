#include "tests/reference/json_raw_tree.hpp"

#include <utility>

namespace tavrin::json {

namespace {

// Keeps what a scan meets, and the children of each, levels - 1 further
// down. The children are read again from their raw texts, which the first
// scan has checked whole, so they cannot fail.
class rawKeeper final : public rawVisitor {
  public:
    rawKeeper(rawValue& out, int levels) : out_(out), levels_(levels) {}
    void member(std::string_view key, std::string_view raw) override {
        out_.members.push_back({std::string(key), raw});
        keepChild(raw);
    }
    void element(std::string_view raw) override {
        out_.elements.push_back(raw);
        keepChild(raw);
    }
    void whole(std::string_view raw) override { out_.raw = raw; }

  private:
    void keepChild(std::string_view raw) {
        if (levels_ > 1) out_.children.push_back(*parseRaw(raw, levels_ - 1));
    }

    rawValue& out_;
    int levels_;
};

enum class extent { wholeText, firstOfStream };

base::result<rawValue> readRaw(std::string_view text, extent what, int levels) {
    rawValue v;
    rawKeeper keeper(v, levels);
    auto type = what == extent::wholeText ? scanRaw(text, keeper) : scanFirstRaw(text, keeper);
    if (!type) return std::unexpected(std::move(type.error()));
    v.type = *type;
    return v;
}

}  // namespace

base::result<rawValue> parseRaw(std::string_view text, int levels) {
    return readRaw(text, extent::wholeText, levels);
}

base::result<rawValue> decodeFirstRaw(std::string_view stream) {
    return readRaw(stream, extent::firstOfStream, 1);
}

const rawMember* findMember(std::span<const rawMember> members, std::string_view name) {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (fillsField(it->key, name)) return &*it;
    }
    return nullptr;
}

}  // namespace tavrin::json
