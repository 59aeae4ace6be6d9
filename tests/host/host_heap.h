// The host's own operator new and delete, as an application may bring them: each block carries a header
// in front of it, so that a block that this heap did not give out, or gave out and took back already,
// is caught when it comes back; and each call made from inside the kit's code is counted, since the kit
// must keep to its own heap.
#pragma once

#include <cstdint>

namespace vyx::host {

struct HeapCounts {
    uint64_t foreign_frees;   // deletes of a block that this heap did not give out, or took back already
    uint64_t calls_from_kit;  // news and deletes called from the kit's code
};

HeapCounts heap_counts();

// The kit's code lies in [begin, end); calls from there are counted from now on.
void watch_kit_code(uintptr_t begin, uintptr_t end);

}  // namespace vyx::host
