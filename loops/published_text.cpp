// Each thread's copies sit in a few slots of its own, named by the text's
// id; a thread reading more texts than that keeps taking copies, correctly,
// only more slowly.
#include "loops/published_text.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace tavrin::loops {

namespace {

std::atomic<std::uint64_t> lastID{0};

struct copy {
    std::uint64_t id = 0;  // 0: unused
    std::uint64_t generation = 0;
    std::shared_ptr<const std::string> text;
};

thread_local std::array<copy, 4> copies;
thread_local std::size_t nextEvicted = 0;

}  // namespace

publishedText::publishedText(std::string text)
    : id_(lastID.fetch_add(1, std::memory_order_relaxed) + 1),
      text_(std::make_shared<const std::string>(std::move(text))) {}

std::string_view publishedText::read() const {
    const std::uint64_t now = generation_.load(std::memory_order_acquire);
    copy* slot = nullptr;
    for (copy& c : copies) {
        if (c.id == id_) {
            if (c.generation == now) return *c.text;
            slot = &c;
            break;
        }
    }
    if (slot == nullptr) {
        slot = &copies[nextEvicted];
        nextEvicted = (nextEvicted + 1) % copies.size();
    }
    std::lock_guard lock(mutex_);
    slot->id = id_;
    slot->generation = generation_.load(std::memory_order_relaxed);
    slot->text = text_;
    return *slot->text;
}

void publishedText::publish(std::string text) {
    auto next = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(mutex_);
    text_ = std::move(next);
    generation_.fetch_add(1, std::memory_order_release);
}

}  // namespace tavrin::loops
