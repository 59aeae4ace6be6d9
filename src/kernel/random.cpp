#include "kernel/random.h"

#include "kernel/clock.h"

namespace vyx {
namespace {

uint64_t& thread_state() {
    // The address sets apart threads that start within the same microsecond.
    thread_local uint64_t state = vyx_get_time_us() ^ uint64_t { reinterpret_cast<uintptr_t>(&state) } << 32;
    return state;
}

}  // namespace

// SplitMix64. Seeds are often clock readings, and it gives unrelated numbers for neighbouring ones.
int vyx_rand() {
    uint64_t bits = thread_state() += 0x9E3779B97F4A7C15;
    bits = (bits ^ bits >> 30) * 0xBF58476D1CE4E5B9;
    bits = (bits ^ bits >> 27) * 0x94D049BB133111EB;
    return static_cast<int>((bits ^ bits >> 31) & kRandMax);
}

void vyx_srand(uint32_t seed) {
    thread_state() = seed;
}

}  // namespace vyx
