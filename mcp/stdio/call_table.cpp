#include "mcp/stdio/call_table.hpp"

namespace tavrin::mcp {

namespace {

std::string seconds(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
    return std::to_string(limit.count()) + "ms";
}

}  // namespace

bool callTable::enter(std::int64_t id, waiter w, clock::time_point now,
                      std::chrono::milliseconds limit, std::string held) {
    if (const auto old = calls_.find(id); old != calls_.end())
        deadlines_.erase(old->second.deadline);
    const auto deadline = deadlines_.emplace(now + limit, id);
    const bool heldNow = !held.empty();
    calls_.insert_or_assign(id, call{std::move(w), deadline, limit, std::move(held)});
    if (heldNow) heldOrder_.push_back(id);
    return deadline == deadlines_.begin();
}

bool callTable::held(std::int64_t id) const {
    const auto it = calls_.find(id);
    return it != calls_.end() && !it->second.held.empty();
}

bool callTable::finish(std::int64_t id, outcome result) {
    const auto it = calls_.find(id);
    if (it == calls_.end()) return false;
    waiter w = std::move(it->second.w);
    deadlines_.erase(it->second.deadline);
    calls_.erase(it);
    loops::resume(std::move(w), std::move(result));
    return true;
}

void callTable::fail(bool held, const base::error& failure) {
    std::vector<std::int64_t> ids;
    for (const auto& [id, c] : calls_) {
        if (c.held.empty() != held) ids.push_back(id);
    }
    for (const std::int64_t id : ids)
        finish(id, std::unexpected(failure));
    if (held) heldOrder_.clear();
}

void callTable::failSent(const base::error& failure) {
    fail(false, failure);
}

void callTable::failHeld(const base::error& failure) {
    fail(true, failure);
}

std::vector<std::pair<std::int64_t, std::string>> callTable::takeHeld() {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const std::int64_t id : heldOrder_) {
        const auto it = calls_.find(id);
        if (it != calls_.end() && !it->second.held.empty()) {
            out.emplace_back(id, std::move(it->second.held));
            it->second.held.clear();
        }
    }
    heldOrder_.clear();
    return out;
}

std::optional<callTable::clock::time_point> callTable::nextDeadline() const {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
}

void callTable::expire(clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const std::int64_t id = deadlines_.begin()->second;
        const std::string text =
            "mcp server: no answer within " + seconds(calls_.find(id)->second.limit);
        finish(id, std::unexpected(base::error(base::errorKind::timeout, text)));
    }
}

void writeQueue::push(std::string line, std::optional<std::int64_t> id) {
    queuedBytes_ += line.size();
    queued_.push_back({id, std::move(line)});
}

std::string& writeQueue::gather(const callTable& calls) {
    writing_.clear();
    for (queued& q : queued_) {
        if (q.id && !calls.contains(*q.id)) continue;
        if (writing_.empty()) {
            writing_.swap(q.line);
        } else {
            writing_ += q.line;
        }
    }
    queued_.clear();
    queuedBytes_ = 0;
    return writing_;
}

void writeQueue::dropEnded(const callTable& calls) {
    std::erase_if(queued_, [&calls](const queued& q) { return q.id && !calls.contains(*q.id); });
    queuedBytes_ = 0;
    for (const queued& q : queued_)
        queuedBytes_ += q.line.size();
}

void writeQueue::clear() {
    queued_.clear();
    queuedBytes_ = 0;
    writing_.clear();
}

}  // namespace tavrin::mcp
