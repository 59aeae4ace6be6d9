/*
 * Implements mutexes, events, threads and sleeping on pthreads, with the native objects kept in
 * storage inside the Mutex and Event classes. Timed waits and sleeps turn their milliseconds into
 * one absolute deadline on the monotonic clock, so waking early and waiting again never lengthens
 * them. New threads start with asynchronous signals blocked, which leaves those signals to the
 * application's own threads.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "platform/native.h"

namespace vyx::platform {
namespace {

// The kernel refuses a longer thread name, terminator included.
constexpr size_t kSystemThreadNameSize = 16;

// Once constructed, `is_set` is read and written only under `lock`.
struct NativeEvent {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    bool is_set;
};

// On the monotonic clock, so that setting the date neither stretches a wait nor cuts it short.
timespec deadline_after(int ms) {
    constexpr long kNsPerSecond = 1'000'000'000;
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    // The carry must be added to the seconds before the remainder is taken. 2500 ms after 10 s and
    // 700,000,000 ns, the sum is 1,200,000,000 ns, which makes 13 s and 200,000,000 ns.
    time.tv_nsec += ms % 1000 * 1'000'000L;
    time.tv_sec += ms / 1000 + time.tv_nsec / kNsPerSecond;
    time.tv_nsec %= kNsPerSecond;
    return time;
}

// A thread inherits its creator's mask: one created in this scope never runs without it.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked() {
        sigset_t blocked;
        sigfillset(&blocked);
        // A thread's own faults must still reach the host's crash handler.
        for (int fault : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP})
            sigdelset(&blocked, fault);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

// Only the pointer is passed on, so the Runnable must outlive its run.
void* thread_entry(void* runnable) {
    static_cast<Runnable*>(runnable)->run();
    return nullptr;
}

}  // namespace

Mutex::Mutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // The owner may lock again without deadlock, and must unlock as many times.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(native_as<pthread_mutex_t>(native_), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

Mutex::~Mutex() {
    pthread_mutex_destroy(native_as<pthread_mutex_t>(native_));
}

void Mutex::lock() {
    pthread_mutex_lock(native_as<pthread_mutex_t>(native_));
}

void Mutex::unlock() {
    pthread_mutex_unlock(native_as<pthread_mutex_t>(native_));
}

Event::Event() {
    auto* event = native_as<NativeEvent>(native_);
    pthread_mutex_init(&event->lock, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Must be the clock of deadline_after(). Against the default real-time clock, a monotonic
    // deadline would normally lie far in the past and end each timed wait at once.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&event->changed, &attributes);
    pthread_condattr_destroy(&attributes);
    event->is_set = false;
}

Event::~Event() {
    auto* event = native_as<NativeEvent>(native_);
    pthread_cond_destroy(&event->changed);
    pthread_mutex_destroy(&event->lock);
}

void Event::set() {
    auto* event = native_as<NativeEvent>(native_);
    pthread_mutex_lock(&event->lock);
    // The flag stays up after a wait, so the broadcast releases all waiters and later waits return
    // at once. Changing it under the lock keeps a waiter from missing it between its check and its
    // sleep.
    event->is_set = true;
    pthread_cond_broadcast(&event->changed);
    pthread_mutex_unlock(&event->lock);
}

bool Event::wait(int ms) const {
    auto* event = native_as<NativeEvent>(native_);
    const timespec deadline = deadline_after(std::max(ms, 0));
    pthread_mutex_lock(&event->lock);
    // The loop is needed because a condition variable can wake without cause. A time-out ends it
    // through `error`.
    for (int error = 0; !event->is_set && error == 0;) {
        error = ms < 0 ? pthread_cond_wait(&event->changed, &event->lock)
                       : pthread_cond_timedwait(&event->changed, &event->lock, &deadline);
    }
    // The flag decides, not `error`: an event set just as the time ran out still counts.
    const bool is_set = event->is_set;
    pthread_mutex_unlock(&event->lock);
    return is_set;
}

// It is the linker's "nodelete" flag that keeps the module loaded here.
std::optional<ThreadHandle> thread_start(Runnable& runnable, size_t stack_size) {
    // Must stand before pthread_create, as the new thread copies the mask at that moment. The
    // caller's own mask comes back on return.
    const AsyncSignalsBlocked blocked;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, thread_entry, &runnable);
    pthread_attr_destroy(&attributes);
    if (error != 0) return std::nullopt;
    return std::bit_cast<ThreadHandle>(thread);
}

void thread_join(ThreadHandle thread) {
    pthread_join(std::bit_cast<pthread_t>(thread), nullptr);
}

void thread_detach(ThreadHandle thread) {
    pthread_detach(std::bit_cast<pthread_t>(thread));
}

void thread_set_name(const char* name) {
    char cut[kSystemThreadNameSize];
    // "network-receiver-1" becomes "network-receive", 15 characters and the terminator.
    std::snprintf(cut, sizeof cut, "%s", name);
    pthread_setname_np(pthread_self(), cut);
}

void sleep_ms(int ms) {
    const timespec deadline = deadline_after(std::max(ms, 0));
    // The deadline is absolute, so starting again after a signal sleeps only for what remains. The
    // error is the return value here, not errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace vyx::platform
