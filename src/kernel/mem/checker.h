#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kernel/chain.h"
#include "kernel/mem/block.h"
#include "kernel/mem/paged_table.h"
#include "kernel/memory.h"
#include "kernel/random.h"

namespace vyx {

// Keeps a record of each live block, away from the block, and holds every free against it. What it finds
// goes to standard output, not to the log, whose callback may allocate. The monitor does the locking.
class MemChecker {
public:
    // Writes the record's id and key into the block. False without memory. When the table is full,
    // the block is let through untracked.
    bool track(MemBlock& block, MemKind kind, const char* file, int line);

    // The kind that the block was allocated as; nothing when it must not be freed.
    std::optional<MemKind> untrack(MemBlock& block, MemKind freed_as);

    // The newest first, as many as fit; gives how many are tracked.
    size_t live_blocks(std::span<LiveBlock> out) const;

    size_t errors() const { return errors_; }
    size_t size() const { return records_.size(); }  // ids ever used

private:
    struct Record {
        Record* prev;
        Record* next;
        bool allocated;
        uint32_t id;
        uint32_t key;  // tells this use of the id from earlier ones
        const void* user;
        size_t size;
        MemKind kind;

        // For whoever hunts a leak with a debugger, starting from `live_`.
        const char* file;
        int line;
        uint64_t allocated_at;
    };

    using Records = PagedTable<Record, 4096, 256>;
    static constexpr uint32_t kUntrackedId = Records::kCapacity;

    Record* take_record();
    Record* find_record(const MemBlock& block);
    void count_error();

    Records records_;
    Chain<Record> live_;
    Chain<Record> free_;
    uint32_t next_key_ = vyx_rand();
    size_t errors_ = 0;
};

}  // namespace vyx
