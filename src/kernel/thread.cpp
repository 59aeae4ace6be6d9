#include "kernel/thread.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "kernel/log.h"
#include "platform/clock.h"

namespace vyx {
namespace {

// Room for the application's callbacks, yet many threads fit into a 32-bit address space.
constexpr size_t kStackSize = 512 * 1024;
constexpr size_t kMaxNameLength = 19;

// What a thread and its holder share. Either may be the last to let go.
class ThreadState final : public platform::Runnable {
public:
    ThreadState(std::function<void()> body, std::string_view name) : body_(std::move(body)) {
        name.copy(name_, kMaxNameLength);
    }

    static std::optional<platform::ThreadHandle> start(const std::shared_ptr<ThreadState>& state) {
        state->threads_share_ = state;
        const auto handle = platform::thread_start(*state, kStackSize);
        if (!handle) state->threads_share_.reset();
        return handle;
    }

    bool wait_for_end(int ms) const { return ended_.wait(ms); }

private:
    void run() noexcept override {
        const auto share = std::move(threads_share_);
        platform::thread_set_name(name_);
        try {
            body_();
        } catch (const std::exception& error) {
            log_exception(error.what());
        } catch (...) {
            log_exception("unknown");
        }
        body_ = nullptr;
        ended_.set();
    }

    void log_exception(const char* what) const {
        VYX_ERROR("thread %s ended by an exception: %s", name_, what);
    }

    std::function<void()> body_;
    char name_[kMaxNameLength + 1] = {};
    platform::Event ended_;
    std::shared_ptr<ThreadState> threads_share_;  // until the thread picks it up
};

}  // namespace

struct vyx_thread_t {
    std::shared_ptr<ThreadState> state;
    std::optional<platform::ThreadHandle> handle;  // empty once joined
};

void vyx_thread_close(vyx_thread_t* thread) {
    if (thread && thread->handle) platform::thread_detach(*thread->handle);
    delete thread;
}

vyx_thread_ptr thread_detail::create(std::function<void()> body, std::string_view name) noexcept {
    try {
        vyx_thread_ptr thread(new vyx_thread_t);
        thread->state = std::make_shared<ThreadState>(std::move(body), name);
        thread->handle = ThreadState::start(thread->state);
        if (!thread->handle) return nullptr;
        return thread;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool vyx_thread_ended(const vyx_thread_t* thread) {
    return !thread || thread->state->wait_for_end(0);
}

bool vyx_thread_join(vyx_thread_ptr thread, int ms, const char* timeout_text) {
    if (!thread) return true;
    if (!thread->state->wait_for_end(ms)) {
        VYX_WARNING("%s", timeout_text);
        return false;
    }
    platform::thread_join(*std::exchange(thread->handle, std::nullopt));
    return true;
}

bool vyx_wait_until(const std::function<bool()>& done, int limit_ms, int step_ms) {
    const uint64_t start = platform::monotonic_ms();
    while (!done()) {
        if (platform::monotonic_ms() - start >= static_cast<uint64_t>(std::max(limit_ms, 0))) return false;
        platform::sleep_ms(step_ms);
    }
    return true;
}

bool LoopThread::start_loop(std::string_view name, std::function<void(const RunFlag&)> body) noexcept {
    request_stop();
    thread_.reset();
    try {
        flag_ = std::make_shared<RunFlag>();
        thread_ = vyx_thread_create([flag = flag_, loop = std::move(body)] { loop(*flag); }, name);
    } catch (const std::bad_alloc&) {
        // Reported below, like a thread that the system refused.
    }
    if (!started()) flag_.reset();
    return started();
}

void LoopThread::request_stop() {
    if (flag_) flag_->stop();
}

void LoopThread::stop(int wait_ms, const char* timeout_text) {
    request_stop();
    flag_.reset();
    vyx_thread_join(std::move(thread_), wait_ms, timeout_text);
}

}  // namespace vyx
