/*
 * Tests the memory monitor, which places blocks in small, medium or large areas and keeps a
 * checker record of live ones. Each fixture test has a monitor of its own, so totals can be
 * compared exactly. Blocks are freed twice, with damaged headers or as the wrong kind, and the
 * printed complaint and error count are checked. Taking statistics resets the interval counters,
 * so the order of those calls matters.
 */
#include "kernel/mem/monitor.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "support/support.h"

namespace vyx {
namespace {

using test::MatchesRegex;
using ::testing::HasSubstr;

// A block's header shares its slot, so sizes written as a total minus this value land exactly on a
// slot boundary.
constexpr size_t kHeader = sizeof(MemBlock);

class Monitor : public ::testing::Test {
protected:
    void* allocate(size_t size, MemKind kind = MemKind::kVyx) {
        return monitor.allocate(kind, size, __FILE__, __LINE__);
    }
    void free(void* block) { monitor.free(MemKind::kVyx, block); }

    // What the checker prints about that free.
    std::string complaint(void* block, MemKind kind = MemKind::kVyx) {
        ::testing::internal::CaptureStdout();
        // The free really takes place: when nothing is wrong, the block is gone and the text is
        // empty.
        monitor.free(kind, block);
        return ::testing::internal::GetCapturedStdout();
    }

    vyx_mem_t monitor;
};

TEST_F(Monitor, SizeChoosesAreaAndSlot) {
    // The rows sit on the edges: a total of 2048 is the last small one and 2049 takes a medium
    // slot of 4096; 32768 is the last medium one and 32769 goes to the large list, rounded up to
    // 65536. Even size 0 takes a slot.
    const struct {
        size_t size;
        MemCounters MemStats::*area;
        size_t slot, system_block;
    } cases[] = {
        {0, &MemStats::small_pool, 64, 4096},
        {2048 - kHeader, &MemStats::small_pool, 2048, 128 << 10},
        {2049 - kHeader, &MemStats::medium_pool, 4096, 256 << 10},
        {8192 - kHeader, &MemStats::medium_pool, 8192, 256 << 10},
        {16384 - kHeader, &MemStats::medium_pool, 16384, 512 << 10},
        {32768 - kHeader, &MemStats::medium_pool, 32768, 512 << 10},
        {32769 - kHeader, &MemStats::large_list, 65536, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        void* block = allocate(c.size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % platform::kHeapAlignment, 0u);
        const MemCounters held = monitor.take_stats().*c.area;
        free(block);
        const MemCounters freed = monitor.take_stats().*c.area;
        EXPECT_EQ(held.used_bytes, (PerMemKind{c.size, 0, 0}));
        // Subtracting the figures after the free leaves only what this block took, without
        // anything the monitor keeps for itself.
        EXPECT_EQ(held.carved_bytes - freed.carved_bytes, c.slot);
        EXPECT_EQ(held.system_bytes - freed.system_bytes, c.system_block);
    }
}

TEST_F(Monitor, FullChunkTakesItsFreedSlotBeforeANewChunkIsMade) {
    std::vector<void*> blocks(64);
    for (void*& block : blocks) block = allocate(100);
    EXPECT_EQ(monitor.take_stats().small_pool.system_allocs, 2u);  // a descriptor page and a chunk
    // With the chunk full, this is its only free slot, so the next block of that size must get the
    // same address.
    free(blocks[7]);
    EXPECT_EQ(allocate(100), blocks[7]);
    EXPECT_EQ(monitor.take_stats().small_pool.system_allocs, 0u);
    // This is the 65th live block, and the full chunk has no room for it, so one more system
    // allocation follows.
    blocks.push_back(allocate(100));

    const MemStats stats = monitor.take_stats();
    EXPECT_EQ(stats.small_pool.system_allocs, 1u);
    EXPECT_EQ(stats.checker_size, 65u);
    for (void* block : blocks) free(block);
}

TEST_F(Monitor, SizeWhoseRoundingOverflowsFails) {
    // Adding the header or rounding up to a slot would wrap these sizes round to small numbers,
    // and a block far too short would be returned.
    for (size_t below_max : {0, 7, 40, 32768}) EXPECT_EQ(allocate(SIZE_MAX - below_max), nullptr);
    EXPECT_EQ(monitor.usage(), MemoryUsage{});
}

TEST_F(Monitor, SecondFreeIsRefused) {
    // Allocated first, it takes record 0, which is why the report names id=1. It also keeps the
    // chunk in place, so the freed header can still be read.
    void* neighbour = allocate(10);
    void* block = allocate(10);
    free(block);
    EXPECT_THAT(complaint(block),
                MatchesRegex("vyx_mem: block .+ free failed, access failed, id=1, key=[0-9]+, "
                             "size=10, s_ptr=.+, s_key=[0-9]+, s_size=10, s_alloced=0\n"));
    // The refused free takes nothing from the counts; only the neighbour's 10 bytes remain.
    EXPECT_EQ(monitor.usage(), (MemoryUsage{.blocks = 1, .bytes = 10, .errors = 1}));
    free(neighbour);
}

TEST_F(Monitor, BlockWithDamagedHeaderStaysAllocated) {
    const struct {
        void (*damage)(MemBlock&);
        const char* report;
    } cases[] = {
        {[](MemBlock& header) { header.record_id = 1; }, "free failed, checker id error, id=1\n"},
        {[](MemBlock& header) { header.record_id = 0x100000, header.key = 0; }, "checker id error"},
        {[](MemBlock& header) { ++header.key; }, "access failed"},
        {[](MemBlock& header) { header.size = 100'000; }, "access failed"},
    };
    void* block = allocate(10);
    // The header is put back after each case, so the cases do not build on one another and the
    // block can be freed properly at the end.
    const MemBlock intact = *MemBlock::of(block);
    for (const auto& c : cases) {
        c.damage(*MemBlock::of(block));
        EXPECT_THAT(complaint(block), HasSubstr(c.report));
        *MemBlock::of(block) = intact;
    }
    EXPECT_EQ(complaint(block), "");
    EXPECT_EQ(monitor.usage(), MemoryUsage{.errors = std::size(cases)});
}

TEST_F(Monitor, WrongKindIsReportedAndFreedAsWhatItWas) {
    // The block is reported but still freed, and the bytes are taken off the kind it was allocated
    // as, which leaves no kind with a remainder.
    EXPECT_THAT(complaint(allocate(10), MemKind::kNew),
                HasSubstr(" alloc by vyx_malloc/vyx_calloc/vyx_realloc but free by delete/delete[]\n"));
    EXPECT_EQ(monitor.usage(), MemoryUsage{.errors = 1});
    EXPECT_EQ(monitor.take_stats().small_pool.used_bytes, PerMemKind{});
}

TEST_F(Monitor, BlocksBeyondTheCheckersTableAreServedUntracked) {
    // The table holds 0x100000 records, so the last two blocks get none.
    std::vector<void*> blocks(0x100000 + 2);
    for (void*& block : blocks) ASSERT_NE(block = allocate(0), nullptr);
    EXPECT_EQ(monitor.take_stats().checker_size, 0x100000u);
    EXPECT_EQ(complaint(blocks.back()), "");
    // A second free is caught even for a block without a record. The block is then dropped from
    // the list so that the loop does not free it a third time.
    EXPECT_THAT(complaint(blocks.back()), HasSubstr("free failed"));
    blocks.pop_back();
    for (void* block : blocks) free(block);
    EXPECT_EQ(monitor.usage(), MemoryUsage{.errors = 1});
}

TEST_F(Monitor, LiveBlocksAreListedNewestFirstWithTheirPlace) {
    const uint64_t start = vyx_get_tick_ms();
    void* small = monitor.allocate(MemKind::kVyx, 10, "first.cpp", 1);
    void* medium = monitor.allocate(MemKind::kNew, 5000, "second.cpp", 2);
    void* large = monitor.allocate(MemKind::kMalloc, 40'000, "third.cpp", 3);
    monitor.free(MemKind::kNew, medium);
    // The order must follow the time of allocation, not the place in the table: this block reuses
    // an older record and is still listed first.
    void* again = monitor.allocate(MemKind::kVyx, 20, "fourth.cpp", 4);  // takes the freed record

    LiveBlock listed[4];
    // The result is the number of live blocks even when the span is shorter, and nothing is
    // written past the span.
    EXPECT_EQ(monitor.live_blocks(std::span(listed, 1)), 3u);
    EXPECT_STREQ(listed[0].file, "fourth.cpp");
    EXPECT_EQ(listed[1].file, nullptr);
    ASSERT_EQ(monitor.live_blocks(listed), 3u);
    const struct {
        const char* file;
        int line;
        size_t size;
    } expected[] = {{"fourth.cpp", 4, 20}, {"third.cpp", 3, 40'000}, {"first.cpp", 1, 10}};
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(listed[i].file, expected[i].file);
        EXPECT_EQ(listed[i].line, expected[i].line);
        EXPECT_EQ(listed[i].size, expected[i].size);
        EXPECT_GE(listed[i].allocated_at, start);
        EXPECT_LE(listed[i].allocated_at, vyx_get_tick_ms());
    }

    free(again);
    monitor.free(MemKind::kMalloc, large);
    free(small);
    EXPECT_EQ(monitor.live_blocks(listed), 0u);
}

TEST_F(Monitor, ThreadsNeverShareBytes) {
    // Each thread fills its blocks with its own byte and checks them before freeing, so memory
    // handed to two threads at once shows up as a foreign value.
    const auto churn = [&](uint8_t fill) {
        std::minstd_rand random(fill);
        std::vector<ByteSpan> blocks(300);
        for (int round = 0; round < 5000; ++round) {
            ByteSpan& block = blocks[random() % blocks.size()];
            EXPECT_EQ(std::count(block.begin(), block.end(), fill), std::ssize(block));
            // The spans start out empty, so many early calls free a null pointer, which must not
            // count as an error.
            free(block.data());
            // Every twentieth round may ask for up to 49,999 bytes, which brings in the medium and
            // large areas as well.
            const size_t size = random() % (round % 20 == 0 ? 50'000 : 200);
            block = {static_cast<uint8_t*>(std::memset(allocate(size), fill, size)), size};
        }
        for (ByteSpan block : blocks) free(block.data());
    };
    { std::jthread first(churn, 1), second(churn, 2), third(churn, 3); }
    EXPECT_EQ(monitor.usage(), MemoryUsage{});
    EXPECT_EQ(monitor.take_stats().large_list.system_bytes, 0u);
}

TEST_F(Monitor, TakingStatisticsRestartsTheInterval) {
    monitor.free(MemKind::kNew, allocate(1, MemKind::kNew));
    // The hour falls before the first reading, so only the first interval may contain it.
    vyx_clock_shift(3'600'000);
    const MemStats first = monitor.take_stats();
    const MemStats second = monitor.take_stats();
    EXPECT_EQ(first.small_pool.block_allocs, (PerMemKind{0, 0, 1}));
    EXPECT_EQ(second.small_pool.block_allocs, PerMemKind{});
    EXPECT_GE(first.interval_ms, 3'600'000u);
    EXPECT_LT(second.interval_ms, 3'600'000u);
}

TEST(MemoryStatistics, Line) {
    // The totals add up the three areas: 1000 + 2000 + 3000 = 6000 system bytes. Rates divide by
    // the two seconds: 4 + 6 + 8 = 18 system allocations give 9, and the small area's 10, 20 and
    // 30 give 5, 10 and 15.
    MemStats stats{
        .small_pool = {1000, 100, {1, 2, 3}, 4, {10, 20, 30}},
        .medium_pool = {2000, 200, {4, 5, 6}, 6, {40, 0, 0}},
        .large_list = {3000, 3000, {7, 8, 9}, 8, {0, 0, 50}},
        .errors = 11,
        .checker_size = 12,
        .interval_ms = 2000,
    };
    char line[kMemStatsSize];
    write_stats_line(stats, line);
    EXPECT_STREQ(line,
                 "sys_alc=6000, sys_use=3300, alc=45(12,15,18), sys_alc/s=9, alc/s=75(25,10,40), "
                 "err_cnt=11, checker_size=12, "
                 "s_sys_alc=1000, s_sys_use=100, s_alc=6(1,2,3), s_sys_alc/s=2, s_alc/s=30(5,10,15), "
                 "m_sys_alc=2000, m_sys_use=200, m_alc=15(4,5,6), m_sys_alc/s=3, m_alc/s=20(20,0,0), "
                 "l_sys_alc=3000, l_sys_use=3000, l_alc=24(7,8,9), l_sys_alc/s=4, l_alc/s=25(0,0,25)");
    // An interval of 0 must not be divided by; counted as one second, it leaves the 18 allocations
    // as the rate.
    stats.interval_ms = 0;  // counts as a second
    write_stats_line(stats, line);
    EXPECT_THAT(line, HasSubstr(", sys_alc/s=18, "));
}

}  // namespace
}  // namespace vyx
