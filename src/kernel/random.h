// Numbers that need to differ, not to be secret. Each thread has a generator of its own, seeded on
// first use, so the host's rand() is never touched.
#pragma once

#include <cstdint>

namespace vyx {

constexpr int kRandMax = 32767;

int vyx_rand();  // 0 to kRandMax
void vyx_srand(uint32_t seed);

// The number vyx_rand() gives first after vyx_srand(seed), drawn without reseeding the thread's
// generator: for a choice that must follow from its seed alone and leave other draws unpredictable.
int vyx_rand_seeded(uint32_t seed);

}  // namespace vyx
