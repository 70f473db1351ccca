#include "base/error.hpp"

#include <utility>

namespace tavrin::base {

// The cause's own buffer takes the prefix, so wrapping moves the text once.
error::error(std::string_view what, error cause) : message_(std::move(cause.message_)) {
    std::string prefix;
    prefix.reserve(what.size() + 2);
    prefix.append(what).append(": ");
    message_.insert(0, prefix);
}

}  // namespace tavrin::base
