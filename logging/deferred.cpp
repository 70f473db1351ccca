#include "logging/deferred.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::logging {

namespace {

// One line, in one allocation: this head, then its parts, each a 4-byte
// length and its bytes: the message, then each key and value. A value is
// kept only up to one byte past the bound, which cuts it the same way.
struct queuedLine {
    queuedLine* next = nullptr;
    std::timespec time{};
    level lvl = level::info;
    std::size_t size = 0;  // of the parts

    char* partsRoom() noexcept { return reinterpret_cast<char*>(this + 1); }
    std::string_view parts() const noexcept {
        return {reinterpret_cast<const char*>(this + 1), size};
    }
};

queuedLine* newQueuedLine(std::size_t size) {
    auto* line = new (::operator new(sizeof(queuedLine) + size)) queuedLine;
    line->size = size;
    return line;
}

void deleteQueuedLine(queuedLine* line) {
    line->~queuedLine();
    ::operator delete(line);
}

constexpr std::size_t maxQueuedBytes = 4 << 20;
constexpr auto writerPause = std::chrono::milliseconds(10);

std::atomic<queuedLine*> queued{nullptr};  // newest first
std::atomic<std::size_t> queuedBytes{0};
std::atomic<std::uint64_t> droppedLines{0};
std::atomic<bool> running{false};
std::atomic<bool> stopping{false};
std::thread writer;

// Copies piece with its length into the room at at; returns the room after it.
char* putPart(char* at, std::string_view piece) {
    const auto size = static_cast<std::uint32_t>(piece.size());
    std::memcpy(at, &size, sizeof size);
    if (!piece.empty()) std::memcpy(at + sizeof size, piece.data(), piece.size());
    return at + sizeof size + piece.size();
}

std::string_view takePart(std::string_view& parts) {
    std::uint32_t size = 0;
    std::memcpy(&size, parts.data(), sizeof size);
    const std::string_view piece = parts.substr(sizeof size, size);
    parts.remove_prefix(sizeof size + size);
    return piece;
}

void appendQueued(std::string& out, const queuedLine& line, std::vector<attr>& attrs) {
    std::string_view parts = line.parts();
    const std::string_view message = takePart(parts);
    attrs.clear();
    while (!parts.empty()) {
        const std::string_view key = takePart(parts);
        attrs.push_back({key, takePart(parts)});
    }
    appendLine(out, line.time, line.lvl, message, attrs);
}

// Writes one batch, oldest line first; false when there was none.
bool writeQueued(std::string& batch, std::vector<attr>& attrs) {
    queuedLine* newest = queued.exchange(nullptr, std::memory_order_acquire);
    if (newest == nullptr) return false;
    queuedLine* oldest = nullptr;
    while (newest != nullptr) {
        queuedLine* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
    }
    batch.clear();
    std::size_t bytes = 0;
    while (oldest != nullptr) {
        queuedLine* next = oldest->next;
        appendQueued(batch, *oldest, attrs);
        bytes += oldest->size;
        deleteQueuedLine(oldest);
        oldest = next;
    }
    writeLine(batch);
    queuedBytes.fetch_sub(bytes, std::memory_order_relaxed);
    return true;
}

void reportDropped() {
    const std::uint64_t dropped = droppedLines.exchange(0, std::memory_order_relaxed);
    if (dropped > 0) {
        logWarn("tavrin: access log behind, lines dropped", {{"count", std::to_string(dropped)}});
    }
}

void writeUntilStopped() {
    ::pthread_setname_np(::pthread_self(), "tavrin-log");
    std::string batch;
    std::vector<attr> attrs;
    for (;;) {
        const bool stopAsked = stopping.load(std::memory_order_acquire);
        const bool wrote = writeQueued(batch, attrs);
        reportDropped();
        if (!wrote) {
            if (stopAsked) return;
            std::this_thread::sleep_for(writerPause);
        }
        // A long batch is not kept for the life of the process.
        if (batch.capacity() > maxQueuedBytes / 4) std::string().swap(batch);
    }
}

}  // namespace

void startDeferredWriter() {
    stopping.store(false, std::memory_order_relaxed);
    running.store(true, std::memory_order_release);
    writer = std::thread(&writeUntilStopped);
}

void stopDeferredWriter() {
    if (!writer.joinable()) return;
    stopping.store(true, std::memory_order_release);
    writer.join();
    running.store(false, std::memory_order_release);
}

void logDeferred(level lvl, std::string_view message, std::span<const attr> attrs) {
    if (!running.load(std::memory_order_acquire)) {
        std::string line;
        appendLine(line, now(), lvl, message, attrs);
        return writeLine(line);
    }
    std::size_t size = 4 + message.size();
    for (const attr& a : attrs)
        size += 8 + a.key.size() + std::min(a.value.size(), maxValueBytes + 1);
    if (queuedBytes.fetch_add(size, std::memory_order_relaxed) + size > maxQueuedBytes) {
        queuedBytes.fetch_sub(size, std::memory_order_relaxed);
        droppedLines.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    queuedLine* line = newQueuedLine(size);
    line->time = now();
    line->lvl = lvl;
    char* at = putPart(line->partsRoom(), message);
    for (const attr& a : attrs) {
        at = putPart(at, a.key);
        at = putPart(at, a.value.substr(0, maxValueBytes + 1));
    }
    line->next = queued.load(std::memory_order_relaxed);
    while (!queued.compare_exchange_weak(line->next, line, std::memory_order_release,
                                         std::memory_order_relaxed)) {
    }
}

}  // namespace tavrin::logging
