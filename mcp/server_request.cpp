#include "mcp/server_request.hpp"

namespace tavrin::mcp {

std::optional<std::string> replyLine::admit(std::string reply) {
    std::lock_guard lock(mutex_);
    if (inFlight_ < maxRepliesInFlight) {
        ++inFlight_;
        return reply;
    }
    if (waiting_.size() < maxRepliesWaiting) waiting_.push_back(std::move(reply));
    return std::nullopt;
}

std::optional<std::string> replyLine::next() {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
        --inFlight_;
        return std::nullopt;
    }
    std::string reply = std::move(waiting_.front());
    waiting_.pop_front();
    return reply;
}

}  // namespace tavrin::mcp
