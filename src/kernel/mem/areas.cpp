#include "kernel/mem/areas.h"

#include <algorithm>
#include <bit>
#include <new>

#include "platform/heap.h"

namespace vyx {
namespace {

constexpr size_t kMinSlotSize = 64;  // the header, and on a 32-bit system as much again

// Large blocks come in few sizes, so that the system heap can reuse the holes they leave.
constexpr size_t kLargeUnit = 32768;

// Fewer of the larger slots, so that no chunk exceeds 512 KB.
size_t slots_per_chunk(size_t slot_size) {
    if (slot_size <= 4096) return 64;
    return slot_size <= 16384 ? 32 : 16;
}

size_t large_size(size_t size) {
    return (block_total(size) + kLargeUnit - 1) / kLargeUnit * kLargeUnit;
}

}  // namespace

// The chunks that serve a request of some size.
struct MemPool::Shape {
    explicit Shape(size_t size) : slot_size(std::bit_ceil(std::max(block_total(size), kMinSlotSize))) {}

    size_t size_class() const { return std::countr_zero(slot_size) - 1; }
    size_t chunk_size() const { return slots_per_chunk(slot_size) * slot_size; }
    bool is_full(const MemChunk& chunk) const {
        return chunk.carved == slots_per_chunk(slot_size) && chunk.free_slots.empty();
    }

    size_t slot_size;
};

MemBlock* MemPool::take(size_t size) {
    const Shape shape(size);
    auto& [open, full] = classes_[shape.size_class()];
    if (open.empty() && !add_chunk(shape)) return nullptr;

    MemChunk* const chunk = open.head();
    void* slot = chunk->free_slots.pop_front();
    if (!slot) {
        slot = chunk->memory + chunk->carved++ * shape.slot_size;
        counters.carved_bytes += shape.slot_size;
    }
    auto* const block = new (slot) MemBlock{.size = size, .chunk = chunk};
    chunk->used_slots.push_front(block);
    if (shape.is_full(*chunk)) full.push_front(open.pop_front());
    return block;
}

void MemPool::give_back(MemBlock* block) {
    const Shape shape(block->size);
    auto& [open, full] = classes_[shape.size_class()];
    MemChunk* const chunk = block->chunk;
    if (shape.is_full(*chunk)) {
        full.remove(chunk);
        open.push_front(chunk);
    }
    chunk->used_slots.remove(block);
    chunk->free_slots.push_front(block);
    if (chunk->used_slots.empty()) free_chunk(chunk, shape);
}

MemChunk* MemPool::take_descriptor() {
    if (MemChunk* const reused = free_descriptors_.pop_front()) return new (reused) MemChunk;
    const size_t pages = descriptors_.pages();
    MemChunk* const fresh = descriptors_.append();
    if (fresh) counters.carved_bytes += sizeof(MemChunk);
    if (descriptors_.pages() > pages) counters.count_system_alloc(Descriptors::kPageSize);
    return fresh;
}

bool MemPool::add_chunk(const Shape& shape) {
    MemChunk* const chunk = take_descriptor();
    if (!chunk) return false;
    chunk->memory = static_cast<std::byte*>(platform::heap_alloc(shape.chunk_size()));
    if (!chunk->memory) {
        free_descriptors_.push_front(chunk);
        return false;
    }
    counters.count_system_alloc(shape.chunk_size());
    classes_[shape.size_class()].open.push_front(chunk);
    return true;
}

void MemPool::free_chunk(MemChunk* chunk, const Shape& shape) {
    classes_[shape.size_class()].open.remove(chunk);
    counters.system_bytes -= shape.chunk_size();
    counters.carved_bytes -= chunk->carved * shape.slot_size;
    platform::heap_free(chunk->memory);
    free_descriptors_.push_front(chunk);
}

MemBlock* MemLargeList::take(size_t size) {
    void* const memory = platform::heap_alloc(large_size(size));
    if (!memory) return nullptr;
    counters.count_system_alloc(large_size(size));
    counters.carved_bytes = counters.system_bytes;
    auto* const block = new (memory) MemBlock{.size = size};
    blocks_.push_front(block);
    return block;
}

void MemLargeList::give_back(MemBlock* block) {
    blocks_.remove(block);
    counters.system_bytes -= large_size(block->size);
    counters.carved_bytes = counters.system_bytes;
    platform::heap_free(block);
}

}  // namespace vyx
