// A text that one thread replaces now and then (a secret re-read on reload)
// and that every loop reads on its hot path, without a lock: each reading
// thread keeps its own copy and takes the new one, under the mutex, only
// after the text was replaced. A read costs one atomic load while the text
// stands.
//
// Thread rules: read() and publish() on any thread at once. What read()
// returns stays valid on the reading thread until that thread next reads
// any publishedText.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tavrin::loops {

class publishedText {
  public:
    explicit publishedText(std::string text);
    publishedText(const publishedText&) = delete;
    publishedText& operator=(const publishedText&) = delete;

    std::string_view read() const;
    void publish(std::string text);

  private:
    const std::uint64_t id_;  // unique in the process, never reused
    std::atomic<std::uint64_t> generation_{0};
    mutable std::mutex mutex_;
    std::shared_ptr<const std::string> text_;
};

}  // namespace tavrin::loops
