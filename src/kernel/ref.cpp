#include "kernel/ref.h"

#include <atomic>
#include <cstdint>

#include "kernel/memory.h"
#include "platform/heap.h"

namespace vyx {
namespace {

constexpr uint32_t kRefMarker = 0xE8761304;  // makes the prefix easy to find in a memory dump

struct alignas(platform::kHeapAlignment) RefPrefix {
    uint32_t marker = kRefMarker;
    std::atomic<uint32_t> count = 1;
    void (*destructor)(void* payload);
};

RefPrefix* prefix_of(void* payload) {
    return static_cast<RefPrefix*>(payload) - 1;
}

}  // namespace

void* vyx_ref_alloc(size_t size, void (*destructor)(void* payload)) {
    if (size > SIZE_MAX - sizeof(RefPrefix)) return nullptr;
    void* const block = vyx_calloc(sizeof(RefPrefix) + size);
    return block ? new (block) RefPrefix{.destructor = destructor} + 1 : nullptr;
}

void vyx_ref_add(void* payload) {
    if (payload) prefix_of(payload)->count.fetch_add(1, std::memory_order_relaxed);
}

void vyx_ref_release(void* payload) {
    if (!payload) return;
    RefPrefix* const prefix = prefix_of(payload);
    if (prefix->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (prefix->destructor) prefix->destructor(payload);
    vyx_free(prefix);
}

}  // namespace vyx
