// Runs a test out of file descriptors: lowers the process's descriptor limit
// and takes every descriptor left under it, giving them back when it ends.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace tavrin::http::testing {

class descriptorShortage {
  public:
    descriptorShortage() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest = dup(0);
        close(lowest);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest + 16);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = dup(0)) >= 0;)
            taken_.push_back(fd);
    }
    descriptorShortage(const descriptorShortage&) = delete;
    descriptorShortage& operator=(const descriptorShortage&) = delete;
    ~descriptorShortage() { end(); }

    void end() {
        for (const int fd : taken_)
            close(fd);
        taken_.clear();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

}  // namespace tavrin::http::testing
