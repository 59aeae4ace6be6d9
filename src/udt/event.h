// The events of the library: auto-reset, so that one signal releases one wait or the next one to start.
// Waits are measured on the steady clock, which is exact to well under a millisecond; a test's moves of
// the kernel clocks do not shorten them.
#pragma once

#include <condition_variable>
#include <mutex>

#include "kernel/thread.h"

namespace VYX_UDT {

class CEvent {
public:
    CEvent() = default;
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void set();
    // True when signalled within `ms` (negative: without limit), and the signal is used up.
    bool wait(int64_t ms = -1);
    // The same in microseconds.
    bool waitUs(int64_t us);

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    bool m_bSignalled = false;
};

// A scope lock over one of the library's mutexes.
class CGuard {
public:
    explicit CGuard(vyx::vyx_mutex_t& lock) : m_Lock(lock) {}
    CGuard(const CGuard&) = delete;
    CGuard& operator=(const CGuard&) = delete;

private:
    vyx::Lock m_Lock;
};

}  // namespace VYX_UDT
