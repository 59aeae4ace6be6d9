// The library's own operator new and delete. Its export list keeps them from the host.
// The forms for over-aligned types stay the runtime's, and pair only with each other.

#include <new>

#include "kernel/mem/fault.h"
#include "kernel/mem/process_heap.h"

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (vyx::vyx_mem_fault_due()) return nullptr;
    return vyx::process_heap().allocate(vyx::MemKind::kNew, size, "*", 0);
}

void* operator new(std::size_t size) {
    void* const block = operator new(size, std::nothrow);
    if (!block) throw std::bad_alloc();
    return block;
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}

void* operator new[](std::size_t size) {
    return operator new(size);
}

void operator delete(void* block) noexcept {
    vyx::process_heap().free(vyx::MemKind::kNew, block);
}

void operator delete(void* block, std::size_t) noexcept {
    operator delete(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept {
    operator delete(block);
}

void operator delete[](void* block) noexcept {
    operator delete(block);
}

void operator delete[](void* block, std::size_t) noexcept {
    operator delete(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept {
    operator delete(block);
}
