// Where the MCP server's notifications that belong to no request go: those
// that say a list changed (tools, prompts, resources), as the server wrote
// them, whichever way they came (a line without an id on a stdio server's
// pipe, a message on an event stream). Until a listener is attached they go
// nowhere.
//
// Thread rules: attach once, from any thread; tell from any loop (the
// listener is called there).
#pragma once

#include <atomic>
#include <string_view>

namespace tavrin::mcp {

class notificationListener {
  public:
    virtual ~notificationListener() = default;
    // message: the whole JSON-RPC notification as the server wrote it.
    virtual void notified(std::string_view message) = 0;
};

class notificationHook {
  public:
    void attach(notificationListener* listener) noexcept {
        listener_.store(listener, std::memory_order_release);
    }
    // Whether a notification's method, as raw JSON, is one passed on.
    static bool passedOn(std::string_view rawMethod) noexcept {
        return rawMethod == R"("notifications/tools/list_changed")" ||
               rawMethod == R"("notifications/prompts/list_changed")" ||
               rawMethod == R"("notifications/resources/list_changed")";
    }
    // Hands message to the listener when its method is one passed on.
    void tell(std::string_view rawMethod, std::string_view message) const {
        if (passedOn(rawMethod)) pass(message);
    }
    // Hands message, whose method was found passed on, to the listener.
    void pass(std::string_view message) const {
        if (notificationListener* l = listener_.load(std::memory_order_acquire))
            l->notified(message);
    }

  private:
    std::atomic<notificationListener*> listener_{nullptr};
};

}  // namespace tavrin::mcp
