#include "udt/timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kernel/clock.h"
#include "udt/hooks.h"

namespace VYX_UDT {
namespace {

// Auto-reset: one signal releases one wait, or the next one to start.
class GlobalEvent {
public:
    void signal() {
        {
            std::lock_guard lock(mutex_);
            signalled_ = true;
        }
        condition_.notify_one();
    }

    void wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        condition_.wait_for(lock, limit, [this] { return signalled_; });
        signalled_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool signalled_ = false;
};

GlobalEvent& global_event() {
    static GlobalEvent event;
    return event;
}

}  // namespace

uint64_t CTimer::getTime() {
    if (const udt_clock_hook_t hook = udt_clock_hook.load(std::memory_order_acquire)) return hook();
    return vyx::vyx_get_time_us();
}

void CTimer::triggerEvent() {
    global_event().signal();
}

void CTimer::waitForEvent() {
    global_event().wait_for(std::chrono::milliseconds(1));
}

}  // namespace VYX_UDT
