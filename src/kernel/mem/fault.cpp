#include "kernel/mem/fault.h"

namespace vyx {
namespace mem_fault {
namespace {

std::atomic<bool> g_fired = false;
thread_local int t_exempt = 0;

}  // namespace

std::atomic<uint64_t> g_countdown = 0;

bool count_one() {
    if (t_exempt > 0) return false;
    uint64_t left = g_countdown.load(std::memory_order_relaxed);
    while (left != 0) {
        if (g_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            if (left != 1) return false;
            g_fired.store(true, std::memory_order_release);
            return true;
        }
    }
    return false;
}

}  // namespace mem_fault

void vyx_mem_fail_nth(uint64_t n) {
    mem_fault::g_fired.store(false, std::memory_order_relaxed);
    mem_fault::g_countdown.store(n, std::memory_order_release);
}

bool vyx_mem_fault_fired() {
    return mem_fault::g_fired.load(std::memory_order_acquire);
}

uint64_t vyx_mem_fault_left() {
    return mem_fault::g_countdown.load(std::memory_order_acquire);
}

MemFaultExempt::MemFaultExempt() {
    ++mem_fault::t_exempt;
}

MemFaultExempt::~MemFaultExempt() {
    --mem_fault::t_exempt;
}

}  // namespace vyx
