#include "base/error.hpp"

#include <utility>

namespace tavrin::base {

error::error(std::string_view what, error cause)
    : message_(std::move(cause.message_)), kind_(cause.kind_) {
    prefix(what);
}

error::error(std::string_view what, error cause, errorKind kind)
    : message_(std::move(cause.message_)), kind_(kind) {
    prefix(what);
}

// The cause's own buffer takes the prefix, so wrapping moves the text once.
void error::prefix(std::string_view what) {
    std::string before;
    before.reserve(what.size() + 2);
    before.append(what).append(": ");
    message_.insert(0, before);
}

}  // namespace tavrin::base
