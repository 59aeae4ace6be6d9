#include "kernel/mem/monitor.h"

#include <algorithm>
#include <utility>

namespace vyx {
namespace {

// The largest slot of each pool. Beyond that, rounding up to a power of two would waste too much.
constexpr size_t kMaxSmallSlot = 2048;
constexpr size_t kMaxMediumSlot = 32768;

MemCounters take_counters(MemArea& area) {
    const MemCounters counters = area.counters;
    area.counters.restart_interval();
    return counters;
}

}  // namespace

void* vyx_mem_t::allocate(MemKind kind, size_t size, const char* file, int line) {
    if (size > kMaxBlockSize) return nullptr;
    Lock lock(lock_);
    MemArea& area = area_for(size);
    MemBlock* const block = area.take(size);
    if (!block) return nullptr;
    if (!checker_.track(*block, kind, file, line)) {
        area.give_back(block);
        return nullptr;
    }
    area.counters.used_bytes[static_cast<size_t>(kind)] += size;
    ++area.counters.block_allocs[static_cast<size_t>(kind)];
    ++blocks_;
    bytes_ += size;
    return block->user;
}

void vyx_mem_t::free(MemKind kind, void* user) {
    if (!user) return;
    Lock lock(lock_);
    MemBlock* const block = MemBlock::of(user);
    const auto allocated_as = checker_.untrack(*block, kind);
    if (!allocated_as) return;
    MemArea& area = area_for(block->size);
    area.counters.used_bytes[static_cast<size_t>(*allocated_as)] -= block->size;
    --blocks_;
    bytes_ -= block->size;
    area.give_back(block);
}

MemoryUsage vyx_mem_t::usage() {
    Lock lock(lock_);
    return {.blocks = blocks_, .bytes = bytes_, .errors = checker_.errors()};
}

size_t vyx_mem_t::live_blocks(std::span<LiveBlock> out) {
    Lock lock(lock_);
    return checker_.live_blocks(out);
}

MemStats vyx_mem_t::take_stats() {
    Lock lock(lock_);
    const uint64_t now = vyx_get_tick_ms();
    const uint64_t start = std::exchange(interval_start_, now);
    return {
        .small_pool = take_counters(small_pool_),
        .medium_pool = take_counters(medium_pool_),
        .large_list = take_counters(large_list_),
        .errors = checker_.errors(),
        .checker_size = checker_.size(),
        .interval_ms = now - std::min(start, now),
    };
}

MemArea& vyx_mem_t::area_for(size_t size) {
    if (block_total(size) <= kMaxSmallSlot) return small_pool_;
    if (block_total(size) <= kMaxMediumSlot) return medium_pool_;
    return large_list_;
}

}  // namespace vyx
