// Threads and locks.
//
// A thread is never terminated: it might hold the allocator's lock. It is asked to stop and waited for,
// and if the wait runs out it is left to finish. So a thread's body owns whatever it touches.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "kernel/owned.h"
#include "platform/thread.h"

namespace vyx {

// Re-entrant for its holder.
using vyx_mutex_t = platform::Mutex;
using Lock = std::unique_lock<vyx_mutex_t>;

// Set from birth until stop(), which also wakes whoever sleeps on it.
class RunFlag {
public:
    bool running() const { return running_; }

    // Sleeps for `ms` at most, and returns running().
    bool sleep(int ms) const { return !stopped_.wait(ms); }

    void stop() {
        running_ = false;
        stopped_.set();
    }

private:
    std::atomic<bool> running_ = true;
    platform::Event stopped_;
};

struct vyx_thread_t;

// Frees the holder. It neither stops the thread nor waits for it, and the thread itself may call it.
void vyx_thread_close(vyx_thread_t* thread);
using vyx_thread_ptr = Owned<vyx_thread_t, vyx_thread_close>;

namespace thread_detail {
vyx_thread_ptr create(std::function<void()> body, std::string_view name) noexcept;
}  // namespace thread_detail

// Null when the thread cannot be started, for want of memory too: the body's own copy is made here, where
// its failure is caught, not at the caller's conversion to a std::function. The name is cut at 19
// characters. An exception that leaves `body` is logged and ends only that thread. `body` is destroyed
// before the thread counts as ended.
template <class Body>
vyx_thread_ptr vyx_thread_create(Body&& body, std::string_view name) noexcept {
    try {
        return thread_detail::create(std::function<void()>(std::forward<Body>(body)), name);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// True once the thread's body has returned. A null thread has ended.
bool vyx_thread_ended(const vyx_thread_t* thread);

// What a stop logs when its thread outlasts the wait, unless its owner names its own text.
inline constexpr const char* kThreadTimeoutText = "wait work thread timeout";

// Waits up to `ms` for the thread to end, and closes it. On a time-out it logs `timeout_text`, leaves the
// thread to finish and returns false. A null thread has ended.
bool vyx_thread_join(vyx_thread_ptr thread, int ms, const char* timeout_text = kThreadTimeoutText);

// Asks `done` every `step_ms` until it holds or `limit_ms` have passed, and returns whether it held. The
// time is real time, as for every wait on a thread: a test that moves the kit's clock does not cut it.
bool vyx_wait_until(const std::function<bool()>& done, int limit_ms, int step_ms = 1);

// A thread that loops for as long as its flag is set. One thread at a time uses this object.
class LoopThread {
public:
    ~LoopThread() { request_stop(); }

    // False when it cannot be started, for want of memory too. Each start has a fresh flag, so a thread
    // that an earlier stop() left to finish stays stopped.
    template <class Body>
    bool start(std::string_view name, Body&& body) noexcept {
        try {
            return start_loop(name, std::function<void(const RunFlag&)>(std::forward<Body>(body)));
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    bool started() const { return thread_ != nullptr; }

    void request_stop();
    // request_stop(), then vyx_thread_join.
    void stop(int wait_ms, const char* timeout_text = kThreadTimeoutText);

private:
    bool start_loop(std::string_view name, std::function<void(const RunFlag&)> body) noexcept;

    std::shared_ptr<RunFlag> flag_;
    vyx_thread_ptr thread_;
};

}  // namespace vyx
