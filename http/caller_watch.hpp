// Whether the caller of a request being handled is still there: the server
// marks it gone when the peer closes its connection while a waiting handler
// runs, and wakes the one waiter registered, so that the handler need not
// wait for an answer nobody will read. A pipelined request arriving meanwhile
// is not a departure (the watch then ends, the caller counted present).
//
// Thread rules: the connection's loop thread only.
#pragma once

namespace tavrin::http {

class callerWatch {
  public:
    using wake = void (*)(void* with) noexcept;

    bool gone() const noexcept { return gone_; }
    // Calls fn(with) once, when the caller leaves; one waiter at a time.
    void await(wake fn, void* with) noexcept {
        fn_ = fn;
        with_ = with;
    }
    // The waiter no longer waits.
    void forget() noexcept { fn_ = nullptr; }
    // The server's: the caller left.
    void leave() noexcept {
        gone_ = true;
        if (fn_ == nullptr) return;
        const wake fn = fn_;
        fn_ = nullptr;
        fn(with_);
    }
    // The server's, for the next request.
    void reset() noexcept {
        gone_ = false;
        fn_ = nullptr;
    }

  private:
    wake fn_ = nullptr;
    void* with_ = nullptr;
    bool gone_ = false;
};

}  // namespace tavrin::http
