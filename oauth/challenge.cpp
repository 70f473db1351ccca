#include "oauth/challenge.hpp"

#include <boost/beast/core/string.hpp>
#include <string_view>

namespace tavrin::oauth {

namespace {

using boost::beast::iequals;

// A challenge list read one element at a time: "Scheme name=value, name=value,
// Other ...". An element without "=" starts a new challenge.
class challengeReader {
  public:
    explicit challengeReader(std::string_view text) : text_(text) {}

    struct element {
        std::string_view name;
        std::string value;
        bool param = false;  // name=value; otherwise name is a scheme
    };

    std::optional<element> next() {
        element e;
        for (;;) {
            skip(", \t");
            if (at_ >= text_.size()) return std::nullopt;
            e.name = word();
            if (!e.name.empty()) break;
            ++at_;  // a byte that starts nothing ("=" or a stray quote): passed over
        }
        const std::size_t after = at_;
        skip(" \t");
        if (at_ < text_.size() && text_[at_] == '=') {
            ++at_;
            skip(" \t");
            e.param = true;
            e.value = value();
            return e;
        }
        at_ = after;
        return e;
    }

  private:
    void skip(std::string_view bytes) {
        while (at_ < text_.size() && bytes.find(text_[at_]) != std::string_view::npos)
            ++at_;
    }

    std::string_view word() {
        const std::size_t from = at_;
        while (at_ < text_.size() &&
               std::string_view(", \t=\"").find(text_[at_]) == std::string_view::npos)
            ++at_;
        return text_.substr(from, at_ - from);
    }

    // A quoted string with its backslash escapes undone, or a bare value
    // up to the next comma or space.
    std::string value() {
        std::string out;
        if (at_ < text_.size() && text_[at_] == '"') {
            for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
                if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
                out += text_[at_];
            }
            if (at_ < text_.size()) ++at_;
            return out;
        }
        const std::size_t from = at_;
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != ' ' && text_[at_] != '\t')
            ++at_;
        return std::string(text_.substr(from, at_ - from));
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<bearerChallenge> findBearerChallenge(const http::responseHead& head) {
    for (const http::header& h : head.headers) {
        if (!iequals(h.name, "WWW-Authenticate")) continue;
        challengeReader reader(h.value);
        std::optional<bearerChallenge> found;
        while (auto e = reader.next()) {
            if (!e->param) {
                if (found) return found;
                if (iequals(e->name, "Bearer")) found.emplace();
            } else if (found && iequals(e->name, "resource_metadata")) {
                found->resourceMetadata = std::move(e->value);
            } else if (found && iequals(e->name, "scope")) {
                found->scope = std::move(e->value);
            } else if (found && iequals(e->name, "error")) {
                found->error = std::move(e->value);
            }
        }
        if (found) return found;
    }
    return std::nullopt;
}

}  // namespace tavrin::oauth
