#pragma once

#include "kernel/mem/direct_heap.h"
#include "kernel/mem/monitor.h"
#include "kernel/owned.h"

namespace vyx {

#ifdef VYX_SANITIZED
using ProcessHeap = DirectHeap;
#else
using ProcessHeap = vyx_mem_t;
#endif

// The allocator behind vyx_malloc and operator new.
inline ProcessHeap& process_heap() {
    return immortal<ProcessHeap>();
}

}  // namespace vyx
