#pragma once

namespace vyx {

// Marks a stretch of code from which the application may be called back. A close made inside one must
// not wait for callbacks: it could be waiting for itself, or for a thread that is waiting for it.
class CallbackScope {
public:
    CallbackScope() { ++depth_; }
    ~CallbackScope() { --depth_; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    static bool active() { return depth_ > 0; }

private:
    static inline thread_local int depth_ = 0;
};

}  // namespace vyx
