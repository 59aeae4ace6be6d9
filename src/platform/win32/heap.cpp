/*
 * Allocates, frees and sizes blocks through Windows' global heap calls; GMEM_FIXED makes the
 * handle the pointer itself.
 */
#include "platform/heap.h"

#include <windows.h>

namespace vyx::platform {

void* heap_alloc(size_t size) {
    return GlobalAlloc(GMEM_FIXED, size);
}

void heap_free(void* block) {
    GlobalFree(block);
}

size_t heap_block_size(void* block) {
    return GlobalSize(block);
}

}  // namespace vyx::platform
