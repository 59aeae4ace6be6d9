/*
 * Wraps the C library's heap, whose usable block size may exceed the size asked for.
 */
#include "platform/heap.h"

#include <malloc.h>

#include <cstdlib>

namespace vyx::platform {

void* heap_alloc(size_t size) {
    return std::malloc(size);
}

void heap_free(void* block) {
    std::free(block);
}

size_t heap_block_size(void* block) {
    return malloc_usable_size(block);
}

}  // namespace vyx::platform
