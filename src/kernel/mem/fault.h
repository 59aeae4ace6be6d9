// Running out of memory on purpose, for the tests that take the kit through every failed allocation: the
// n-th allocation from now, of any thread, fails as it would on an exhausted heap (null from vyx_malloc,
// bad_alloc from operator new). Off unless armed, when an allocation pays one relaxed load.
#pragma once

#include <atomic>
#include <cstdint>

namespace vyx {

// n = 1 fails the very next allocation; 0 disarms.
void vyx_mem_fail_nth(uint64_t n);
// Whether the armed failure has happened since vyx_mem_fail_nth.
bool vyx_mem_fault_fired();
// Allocations still to go before it, the failing one included: armed with a large n, what a step takes.
uint64_t vyx_mem_fault_left();

// While one lives, the calling thread's allocations are neither counted nor failed: a test's bookkeeping
// is not what it probes.
class MemFaultExempt {
public:
    MemFaultExempt();
    ~MemFaultExempt();
    MemFaultExempt(const MemFaultExempt&) = delete;
    MemFaultExempt& operator=(const MemFaultExempt&) = delete;
};

namespace mem_fault {

// Allocations still to go, the failing one included; 0 when disarmed or spent.
extern std::atomic<uint64_t> g_countdown;
bool count_one();

}  // namespace mem_fault

// Whether this allocation is the one to fail.
inline bool vyx_mem_fault_due() {
    return mem_fault::g_countdown.load(std::memory_order_relaxed) != 0 && mem_fault::count_one();
}

}  // namespace vyx
