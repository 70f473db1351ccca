// What a client with no person behind it answers to the MCP server's own
// requests, in one place for every way they arrive (a pipe, an event
// stream, a result that asks for input before it can finish):
//   ping                    an empty result
//   elicitation/create      declined: {"action":"decline"}
//   roots/list              the configured roots ({"roots":[{"uri":...}]}),
//                           an empty list when none are
//   sampling/createMessage  refused: -32601 "Method not found", as for
//   anything else           (no sampling capability is declared: there is
//                           no model to ask)
// The roots come from the operator (parseRoots reads the setting); when
// there are any, the client declares the roots capability (declaresRoots).
// A policy also names where the server's notifications that belong to no
// request go (notification_hook.hpp), one hook shared by all its copies.
// A policy is a value fixed when it is made: const use from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mcp/notification_hook.hpp"

namespace tavrin::mcp {

// One answer to one request: the raw JSON of its "result" member, or of its
// "error" member when refused is true.
struct inputAnswer {
    bool refused = false;
    std::string json;
};

class inputPolicy {
  public:
    // A policy with no roots.
    inputPolicy() = default;
    // roots: file:// URIs, as parseRoots gives them.
    explicit inputPolicy(std::vector<std::string> roots);

    // The answer to a request for method, the method's name decoded.
    inputAnswer answer(std::string_view method) const;
    // The whole JSON-RPC response to a request, id and method as raw JSON
    // as the server wrote them (a method that is not a string is unknown).
    std::string reply(std::string_view id, std::string_view rawMethod) const;

    // Whether the client declares the roots capability: some roots are set.
    bool declaresRoots() const noexcept { return !roots_.empty(); }
    const std::vector<std::string>& roots() const noexcept { return roots_; }
    const std::shared_ptr<notificationHook>& notifications() const noexcept {
        return notifications_;
    }

  private:
    std::vector<std::string> roots_;
    std::shared_ptr<notificationHook> notifications_ = std::make_shared<notificationHook>();
    std::string rootsResult_ = "{\"roots\":[]}";
};

// A comma-separated list of roots, each a file:// URI (its scheme in any
// case, spaces around it dropped). Fails with "empty entry" or "<item>:
// want a file:// URI" for the first that is not one.
base::result<std::vector<std::string>> parseRoots(std::string_view list);

}  // namespace tavrin::mcp
