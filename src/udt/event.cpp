/*
 * Builds each event from a flag, a mutex and a condition variable. The flag outlives the
 * notification, so a set with nobody waiting is kept, while several sets before a wait count as
 * one.
 */
#include "udt/event.h"

#include <chrono>

namespace VYX_UDT {

void CEvent::set() {
    {
        std::lock_guard lock(m_Mutex);
        m_bSignalled = true;
    }
    m_Cond.notify_one();
}

bool CEvent::wait(int64_t ms) {
    if (ms < 0) {
        std::unique_lock lock(m_Mutex);
        m_Cond.wait(lock, [this] { return m_bSignalled; });
        m_bSignalled = false;
        return true;
    }
    return waitUs(ms * 1000);
}

bool CEvent::waitUs(int64_t us) {
    std::unique_lock lock(m_Mutex);
    // Zero or negative time polls: it takes a pending signal without blocking.
    const bool signalled =
        m_Cond.wait_for(lock, std::chrono::microseconds(us > 0 ? us : 0), [this] { return m_bSignalled; });
    m_bSignalled = false;
    return signalled;
}

}  // namespace VYX_UDT
