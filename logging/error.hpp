// The error value returned beside results throughout tavrin: a message text
// and, when a layer added context, the cause it wraps. Errors are values and
// are never thrown across modules. Immutable, so safe to share across threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::logging {

class error {
  public:
    explicit error(std::string message) : message_(std::move(message)) {}

    // Wraps cause with a context prefix: the message reads prefix + ": " + cause.
    error(std::string_view prefix, error cause)
        : message_(std::string(prefix) + ": " + cause.message_),
          cause_(std::make_shared<const error>(std::move(cause))) {}

    const std::string& message() const noexcept { return message_; }
    // The wrapped error, or nullptr when this error has no cause.
    const error* cause() const noexcept { return cause_.get(); }

  private:
    std::string message_;
    std::shared_ptr<const error> cause_;
};

template <class T>
using result = std::expected<T, error>;

}  // namespace tavrin::logging
