#include "kernel/mem/checker.h"

#include <cstdio>

#include "kernel/clock.h"

namespace vyx {
namespace {

struct KindNames {
    const char* allocate;
    const char* free;
};

const KindNames& names_of(MemKind kind) {
    static constexpr KindNames kNames[kMemKindCount] = {
        {"vyx_malloc/vyx_calloc/vyx_realloc", "vyx_free"},
        {"malloc/calloc/realloc", "free"},
        {"new/new[]", "delete/delete[]"},
    };
    return kNames[static_cast<size_t>(kind)];
}

// From the block's address: its own `user` may have been overwritten.
const void* user_of(const MemBlock& block) {
    return &block + 1;
}

}  // namespace

bool MemChecker::track(MemBlock& block, MemKind kind, const char* file, int line) {
    Record* const record = take_record();
    if (!record) {
        block.record_id = kUntrackedId;
        block.key = 0;
        return records_.full();
    }
    block.record_id = record->id;
    block.key = next_key_++;
    *record = {
        .allocated = true,
        .id = block.record_id,
        .key = block.key,
        .user = block.user,
        .size = block.size,
        .kind = kind,
        .file = file,
        .line = line,
        .allocated_at = vyx_get_tick_ms(),
    };
    live_.push_front(record);
    return true;
}

std::optional<MemKind> MemChecker::untrack(MemBlock& block, MemKind freed_as) {
    if (block.record_id == kUntrackedId && block.key == 0 && records_.full()) {
        block.key = 1;  // with no record to say so, only this can refuse a second free
        return freed_as;
    }
    Record* const record = find_record(block);
    if (!record) return std::nullopt;
    if (record->kind != freed_as) {
        std::printf("vyx_mem: block %p alloc by %s but free by %s\n", user_of(block),
                    names_of(record->kind).allocate, names_of(freed_as).free);
        count_error();
    }
    record->allocated = false;
    live_.remove(record);
    free_.push_front(record);
    return record->kind;
}

size_t MemChecker::live_blocks(std::span<LiveBlock> out) const {
    size_t count = 0;
    for (const Record* record = live_.head(); record; record = record->next, ++count) {
        if (count < out.size()) {
            out[count] = {.file = record->file,
                          .line = record->line,
                          .size = record->size,
                          .allocated_at = record->allocated_at};
        }
    }
    return count;
}

MemChecker::Record* MemChecker::take_record() {
    if (!free_.empty()) return free_.pop_front();
    Record* const record = records_.append();
    if (record) record->id = static_cast<uint32_t>(records_.size() - 1);
    return record;
}

// Null, and an error, unless the header agrees with a live record.
MemChecker::Record* MemChecker::find_record(const MemBlock& block) {
    const int id = static_cast<int>(block.record_id);
    if (block.record_id >= records_.size()) {
        std::printf("vyx_mem: block %p free failed, checker id error, id=%d\n", user_of(block), id);
        count_error();
        return nullptr;
    }
    Record& record = records_[block.record_id];
    if (record.allocated && record.key == block.key && record.user == user_of(block) &&
        record.size == block.size) {
        return &record;
    }
    std::printf(
        "vyx_mem: block %p free failed, access failed, id=%d, key=%d, size=%d, "
        "s_ptr=%p, s_key=%d, s_size=%d, s_alloced=%d\n",
        user_of(block), id, static_cast<int>(block.key), static_cast<int>(block.size), record.user,
        static_cast<int>(record.key), static_cast<int>(record.size), record.allocated);
    count_error();
    return nullptr;
}

void MemChecker::count_error() {
    ++errors_;
    std::fflush(stdout);  // a crash may well follow
}

}  // namespace vyx
