// A published text read on many threads while another replaces it: every
// read is a whole text that was published (never a torn or freed one), each
// reader sees the texts in the order they were published, and once the last
// is out every reader reads it. Several texts read in turn on one thread
// each keep their own value, more of them than a thread keeps copies of.
#include "loops/published_text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::loops {
namespace {

// Long enough that a torn read could not pass for a whole one.
std::string textNumbered(std::size_t n) {
    return std::to_string(n) + ":" + std::string(64, static_cast<char>('a' + n % 26));
}

TEST(publishedTextConcurrency, readersSeeWholeTextsInOrderAndThenTheLast) {
    constexpr std::size_t readers = 4, replacements = 2000;
    publishedText text(textNumbered(0));
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    std::vector<std::string> faults(readers);
    for (std::size_t r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            std::size_t last = 0;
            for (;;) {
                const bool finished = done.load();
                const std::string seen(text.read());
                const std::size_t n = std::stoul(seen);
                if (seen != textNumbered(n) || n < last) {
                    faults[r] = "read " + seen + " after " + std::to_string(last);
                    return;
                }
                last = n;
                if (finished) break;
            }
            if (last != replacements) faults[r] = "ended on " + std::to_string(last);
        });
    }
    for (std::size_t n = 1; n <= replacements; ++n)
        text.publish(textNumbered(n));
    done = true;
    for (auto& t : threads)
        t.join();
    for (std::size_t r = 0; r < readers; ++r)
        EXPECT_EQ(faults[r], "") << "reader " << r;
}

TEST(publishedText, textsReadInTurnKeepTheirOwnValues) {
    std::vector<std::unique_ptr<publishedText>> texts;
    for (std::size_t i = 0; i < 6; ++i)
        texts.push_back(std::make_unique<publishedText>(textNumbered(i)));
    for (std::size_t round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(texts[i]->read(), textNumbered(i + round * 10)) << i;
        for (std::size_t i = 0; i < texts.size(); ++i)
            texts[i]->publish(textNumbered(i + (round + 1) * 10));
    }
}

}  // namespace
}  // namespace tavrin::loops
