#include "udt/timer.h"

#include "kernel/clock.h"
#include "kernel/owned.h"
#include "udt/hooks.h"

namespace VYX_UDT {
namespace {

// Never destroyed, like the socket manager: the host may exit while the collector and the queues still
// signal it, and a condition variable destroyed under a waiter is undefined.
CEvent& global_event() {
    return vyx::immortal<CEvent>();
}

}  // namespace

uint64_t CTimer::getTime() {
    if (const udt_clock_hook_t hook = udt_clock_hook.load(std::memory_order_acquire)) return hook();
    return vyx::vyx_get_time_us();
}

void CTimer::rdtsc(uint64_t& ticks) {
    ticks = vyx::vyx_get_time_us();
}

uint64_t CTimer::getCPUFrequency() {
    return 1;
}

void CTimer::sleepto(uint64_t target, uint64_t interruptions) {
    // Slices of 1 ms at most: the receive thread ticks on every pass, and a moved clock is seen soon.
    for (uint64_t now = rdtsc(); now < target && m_ullInterrupts.load() == interruptions; now = rdtsc()) {
        const uint64_t left = target - now;
        m_TickCond.waitUs(static_cast<int64_t>(left < 1000 ? left : 1000));
    }
}

void CTimer::interrupt() {
    // Counted before the tick, so that the sleeper that the tick wakes sees it.
    m_ullInterrupts.fetch_add(1);
    tick();
}

void CTimer::tick() {
    m_TickCond.set();
}

void CTimer::triggerEvent() {
    global_event().set();
}

void CTimer::waitForEvent() {
    global_event().wait(1);
}

}  // namespace VYX_UDT
