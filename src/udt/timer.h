// The library's microsecond clock and its global event.
//
// The clock is the kit's shared one once the socket driver installs udt_clock_hook, and the kernel's
// until then. The global event is signalled whenever something that a waiting select may care about has
// changed (data acknowledged, a connection broken or closed); waiters look again every millisecond, so a
// signal that nobody is waiting for costs nothing and a missed one costs at most that.
#pragma once

#include <cstdint>

namespace VYX_UDT {

class CTimer {
public:
    static uint64_t getTime();

    static void triggerEvent();
    // Returns when the global event is signalled, or after 1 ms.
    static void waitForEvent();
};

}  // namespace VYX_UDT
