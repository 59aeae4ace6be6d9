// The clock that the congestion controllers and the rate sampler read: microseconds of the library
// clock. Kept behind one function so that a test can step it exactly, and so that no controller ever
// asks the system for the time.
#pragma once

#include <cstdint>

namespace VYX_UDT {

uint64_t cc_time_us();

// For tests: from now on the clock reads `us` and stands still; 0 lets it run again.
void cc_hold_clock(uint64_t us);

}  // namespace VYX_UDT
