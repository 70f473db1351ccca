// The error value returned beside results throughout tavrin: a message text
// and a kind. The kind is set where the error is born, by the code that saw
// the fault, and says what went wrong in a form code can tell apart; the text
// is for people. A layer that adds context wraps the error below it: the
// message then reads "what: cause" (that constructor is the one way to write
// such a prefix) and the kind stays the cause's, unless the wrapper names
// another. Errors are values and are never thrown across modules. Immutable,
// so safe to share across threads.
//
// Code tells errors apart only by kind (the MCP exchange counts do, in
// metrics::outcomeOf), never by their words. The texts themselves are a
// stable contract, pinned byte for byte by the tests: operators match on
// them in logs and in the query answer's "error".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::base {

enum class errorKind : std::uint8_t {
    // A peer could not be reached, or the connection or pipe to it failed or
    // ended before the answer was whole.
    transport,
    // A time limit ran out before the answer was whole.
    timeout,
    // The peer answered, but not as HTTP, MCP or OAuth ask (a status, a
    // head, a redirect, a session identifier, an authorization server's
    // answer, JSON or not).
    protocol,
    // The MCP server answered with a JSON-RPC error.
    rpc,
    // An MCP answer or a request body that does not read as the JSON it
    // should be.
    parse,
    // A setting, address, URL or command given to tavrin cannot be used.
    config,
    // The caller's query names nothing tavrin can act on.
    request,
    // The process could not have what it needed: memory, a port, a process.
    system,
};

class error {
  public:
    error(errorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

    // The message reads what + ": " + the cause's message; the kind is the
    // cause's, or kind when given.
    error(std::string_view what, error cause);
    error(std::string_view what, error cause, errorKind kind);

    const std::string& message() const noexcept { return message_; }
    errorKind kind() const noexcept { return kind_; }

  private:
    void prefix(std::string_view what);

    std::string message_;
    errorKind kind_;
};

template <class T>
using result = std::expected<T, error>;

}  // namespace tavrin::base
