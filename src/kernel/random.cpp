#include "kernel/random.h"

#include "kernel/clock.h"

namespace vyx {
namespace {

uint64_t& thread_state() {
    // The address sets apart threads that start within the same microsecond.
    thread_local uint64_t state = vyx_get_time_us() ^ uint64_t { reinterpret_cast<uintptr_t>(&state) } << 32;
    return state;
}

// SplitMix64. Seeds are often clock readings, and it gives unrelated numbers for neighbouring ones.
int next(uint64_t& state) {
    uint64_t bits = state += 0x9E3779B97F4A7C15;
    bits = (bits ^ bits >> 30) * 0xBF58476D1CE4E5B9;
    bits = (bits ^ bits >> 27) * 0x94D049BB133111EB;
    return static_cast<int>((bits ^ bits >> 31) & kRandMax);
}

}  // namespace

int vyx_rand() {
    return next(thread_state());
}

void vyx_srand(uint32_t seed) {
    thread_state() = seed;
}

int vyx_rand_seeded(uint32_t seed) {
    uint64_t state = seed;
    return next(state);
}

}  // namespace vyx
