// The error value returned beside results throughout tavrin: a message text.
// A layer that adds context wraps the error below it, and the message then
// reads "what: cause"; that constructor is the one way to write such a
// prefix. Errors are values and are never thrown across modules. Immutable,
// so safe to share across threads.
//
// The texts themselves are a stable contract, pinned byte for byte by the
// tests: operators match on them in logs and in the query answer's "error".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::base {

class error {
  public:
    explicit error(std::string message) : message_(std::move(message)) {}

    // The message reads what + ": " + the cause's message. Only the text is
    // kept: nothing reads a wrapped error apart from its words.
    error(std::string_view what, error cause);

    const std::string& message() const noexcept { return message_; }

  private:
    std::string message_;
};

template <class T>
using result = std::expected<T, error>;

}  // namespace tavrin::base
