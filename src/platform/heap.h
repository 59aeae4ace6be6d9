#pragma once

#include <cstddef>

namespace vyx::platform {

constexpr size_t kHeapAlignment = 2 * sizeof(void*);

// The system heap. Blocks are aligned to kHeapAlignment; null when there is no memory.
void* heap_alloc(size_t size);
void heap_free(void* block);

// At least the size that was asked for, and the same for as long as the block lives.
size_t heap_block_size(void* block);

}  // namespace vyx::platform
