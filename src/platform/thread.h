#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vyx::platform {

constexpr int kWaitForever = -1;

// A lock that its holder may take again. It allocates nothing, so the memory monitor can use it.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();

private:
    alignas(8) std::byte native_[64];
};

// A flag that threads can wait for. Once set, it stays set.
class Event {
public:
    Event();  // throws std::bad_alloc when the system has none left
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    // True when set, false after `ms` milliseconds.
    bool wait(int ms = kWaitForever) const;

private:
    alignas(8) mutable std::byte native_[128];
};

// What a new thread runs. The object must stay alive until run() is called.
class Runnable {
public:
    virtual void run() noexcept = 0;

protected:
    ~Runnable() = default;
};

enum class ThreadHandle : uintptr_t {};

// The new thread takes none of the host's signals, and from now on this module stays loaded.
// Each handle is given to exactly one of thread_join and thread_detach.
std::optional<ThreadHandle> thread_start(Runnable& runnable, size_t stack_size);
void thread_join(ThreadHandle thread);
void thread_detach(ThreadHandle thread);

// Names the calling thread for debuggers, where the system can.
void thread_set_name(const char* name);

void sleep_ms(int ms);

}  // namespace vyx::platform
