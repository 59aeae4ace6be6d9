/*
 * Puts a tagged header in front of each block from malloc and checks that tag when the block comes
 * back. The operators at the end are thin: they pass their return address to note_caller, then
 * hand over to allocate, allocate_or_throw or release. Array and single forms share one layout, so
 * the header cannot tell a new[] block from a new one.
 */
#include "host/host_heap.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vyx::host {
namespace {

// Sixteen bytes keep the block behind it aligned as malloc's are.
struct alignas(16) Header {
    uint64_t mark;
    uint64_t size;
};
constexpr uint64_t kLive = 0x486f7374426c6f6bULL;   // "HostBlok"
constexpr uint64_t kFreed = 0x46726565644b6974ULL;  // "FreedKit"

// These have constant initial values, so they are ready even when another file's static
// constructor calls operator new first.
std::atomic<uint64_t> g_foreign_frees{0};
std::atomic<uint64_t> g_calls_from_kit{0};
// Both bounds start at zero, an empty range, so no call is counted until watch_kit_code sets them.
std::atomic<uintptr_t> g_kit_begin{0};
std::atomic<uintptr_t> g_kit_end{0};

// Runs inside operator new and delete, so it must not allocate through them, or it would recurse.
void note_caller(void* caller) {
    const auto address = reinterpret_cast<uintptr_t>(caller);
    if (address >= g_kit_begin.load(std::memory_order_relaxed) &&
        address < g_kit_end.load(std::memory_order_relaxed)) {
        g_calls_from_kit.fetch_add(1, std::memory_order_relaxed);
    }
}

// The caller gets the address just past the header: if malloc gives 0x1000, the block is 0x1010. A
// size of zero still yields a block of its own, since the header is always requested.
void* allocate(std::size_t size) noexcept {
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (!header) return nullptr;
    *header = {kLive, size};
    return header + 1;
}

void release(void* block) noexcept {
    if (!block) return;
    Header* header = static_cast<Header*>(block) - 1;
    // A block that is not ours is left alone: freeing it here would only move the fault elsewhere.
    if (header->mark != kLive) {
        g_foreign_frees.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The mark must change before free, as the header may not be touched afterwards.
    header->mark = kFreed;
    std::free(header);
}

void* allocate_or_throw(std::size_t size) {
    void* block = allocate(size);
    if (!block) throw std::bad_alloc();
    return block;
}

}  // namespace

HeapCounts heap_counts() {
    // Two separate loads: calls running on other threads may fall between them.
    return {g_foreign_frees.load(), g_calls_from_kit.load()};
}

void watch_kit_code(uintptr_t begin, uintptr_t end) {
    g_kit_end.store(end);
    g_kit_begin.store(begin);
}

}  // namespace vyx::host

// Every replaceable form but the over-aligned ones, which the runtime keeps paired among themselves.
// The caller is the return address of these functions themselves, hence no inlining.
#define VYX_HOST_CALLER __builtin_return_address(0)

__attribute__((noinline)) void* operator new(std::size_t size) {
    vyx::host::note_caller(VYX_HOST_CALLER);
    return vyx::host::allocate_or_throw(size);
}
__attribute__((noinline)) void* operator new[](std::size_t size) {
    vyx::host::note_caller(VYX_HOST_CALLER);
    return vyx::host::allocate_or_throw(size);
}
// The nothrow forms report exhaustion as null instead of throwing.
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    vyx::host::note_caller(VYX_HOST_CALLER);
    return vyx::host::allocate(size);
}
__attribute__((noinline)) void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    vyx::host::note_caller(VYX_HOST_CALLER);
    return vyx::host::allocate(size);
}
__attribute__((noinline)) void operator delete(void* block) noexcept {
    vyx::host::note_caller(VYX_HOST_CALLER);
    vyx::host::release(block);
}
__attribute__((noinline)) void operator delete[](void* block) noexcept {
    vyx::host::note_caller(VYX_HOST_CALLER);
    vyx::host::release(block);
}
// The size is not needed, since release finds the start of the malloc block from the pointer
// alone.
__attribute__((noinline)) void operator delete(void* block, std::size_t) noexcept {
    vyx::host::note_caller(VYX_HOST_CALLER);
    vyx::host::release(block);
}
__attribute__((noinline)) void operator delete[](void* block, std::size_t) noexcept {
    vyx::host::note_caller(VYX_HOST_CALLER);
    vyx::host::release(block);
}
// A nothrow new expression calls this form when the constructor throws.
__attribute__((noinline)) void operator delete(void* block, const std::nothrow_t&) noexcept {
    vyx::host::note_caller(VYX_HOST_CALLER);
    vyx::host::release(block);
}
__attribute__((noinline)) void operator delete[](void* block, const std::nothrow_t&) noexcept {
    vyx::host::note_caller(VYX_HOST_CALLER);
    vyx::host::release(block);
}
