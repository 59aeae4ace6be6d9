// The library's clocks, its global event and the per-multiplexer timer that the send thread sleeps on.
//
// Two clocks, never mixed. Microseconds (getTime) stamp everything of the protocol; they are the kit's
// shared clock once the socket driver installs udt_clock_hook, and the kernel's until then. Ticks
// (rdtsc) schedule sends, sleeps and the engine's timers; here a tick is a microsecond of the kernel's
// clock (getCPUFrequency() is 1), which is monotonic, fine enough for pacing, and what a test moves.
//
// The global event is signalled whenever something that a waiting select may care about has changed
// (data acknowledged, a connection broken or closed); waiters look again every millisecond, so a signal
// that nobody is waiting for costs nothing and a missed one costs at most that.
#pragma once

#include <atomic>
#include <cstdint>

#include "udt/event.h"

namespace VYX_UDT {

class CTimer {
public:
    CTimer() = default;
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    static uint64_t getTime();
    static void rdtsc(uint64_t& ticks);
    static uint64_t rdtsc() {
        uint64_t t;
        rdtsc(t);
        return t;
    }
    // Ticks per microsecond, at least 1.
    static uint64_t getCPUFrequency();

    // How many times interrupt() has been called. A sleeper reads it before it looks at what it will
    // sleep towards, so that an interrupt that comes between the look and the sleep is not lost.
    uint64_t interruptions() const { return m_ullInterrupts.load(); }
    // Returns once the ticks reach `target`, or once interrupt() has been called since `interruptions`
    // was read.
    void sleepto(uint64_t target, uint64_t interruptions);
    // Ends a sleepto in progress, and one about to begin.
    void interrupt();
    // Wakes a sleepto to look at the clock again.
    void tick();

    static void triggerEvent();
    // Returns when the global event is signalled, or after 1 ms.
    static void waitForEvent();

private:
    std::atomic<uint64_t> m_ullInterrupts = 0;
    CEvent m_TickCond;
};

}  // namespace VYX_UDT
