/*
 * Tests the allocation calls, the replaced operator new, the monitor thread, shared references and
 * the byte buffer and reader. Leak checks and usage figures taken before and after show whether
 * memory is given back, and oversized requests show that a failure leaves the existing data
 * usable.
 */
#include "kernel/memory.h"

#include <cstring>
#include <thread>

#include "kernel/buffer.h"
#include "kernel/owned.h"
#include "kernel/ref.h"
#include "support/support.h"

namespace vyx {
namespace {

TEST(Memory, ReallocMovesAndKeepsWhatFits) {
    test::LeakCheck leaks;
    auto* first = static_cast<char*>(vyx_realloc(nullptr, 6));
    std::memcpy(first, "abcdef", 6);
    // The address is kept as a number because the pointer itself may not be used once realloc has
    // freed its block.
    const auto first_address = reinterpret_cast<uintptr_t>(first);
    auto* shrunk = static_cast<char*>(vyx_realloc(first, 3));
    EXPECT_NE(reinterpret_cast<uintptr_t>(shrunk), first_address);
    // A failed realloc leaves the old block alone, so shrunk is still valid for the next call.
    EXPECT_EQ(vyx_realloc(shrunk, SIZE_MAX), nullptr);
    auto* grown = static_cast<char*>(vyx_realloc(shrunk, 100'000));
    EXPECT_EQ(std::string_view(grown, 3), "abc");
    vyx_free(grown);
}

TEST(Memory, CallocClearsAReusedSlot) {
    // The neighbour keeps the surrounding memory in use, so the next block of this size can get
    // the slot just filled with 0xFF.
    const Owned<void, vyx_free> neighbour(vyx_malloc(100));
    vyx_free(std::memset(vyx_malloc(100), 0xFF, 100));
    const Owned<uint8_t, vyx_free> block(static_cast<uint8_t*>(vyx_calloc(100)));
    EXPECT_THAT(test::Bytes(block.get(), block.get() + 100), ::testing::Each(0));
}

TEST(Memory, NewIsCountedAndThrowsWithoutMemory) {
    const MemoryUsage before = vyx_mem_usage();
    void* array = operator new[](40);
    // The count goes by the 40 bytes asked for, not by the larger slot that holds them.
    EXPECT_EQ(vyx_mem_usage(), (MemoryUsage{before.blocks + 1, before.bytes + 40}));
    operator delete[](array);
    EXPECT_EQ(vyx_mem_usage(), before);

    // Being volatile hides the value from the compiler, which could otherwise judge the impossible
    // size in advance.
    const volatile size_t too_much = SIZE_MAX - 3;
    EXPECT_THROW(operator delete(operator new(too_much)), std::bad_alloc);
    EXPECT_EQ(operator new(too_much, std::nothrow), nullptr);
}

TEST(Memory, MonitorThreadStartsOnceAndLeavesNothing) {
    test::LogCapture log;
    test::LeakCheck leaks;
    // Stopping a monitor that was never started must do no harm.
    vyx_mem_monitor_stop();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(vyx_mem_monitor_start(), 0);
        EXPECT_EQ(vyx_mem_monitor_start(), 0);
        vyx_mem_monitor_stop();
    }
    EXPECT_EQ(log.text(), "");
}

TEST(RefBlock, LastHolderDestroysOnceAndSeesEveryWrite) {
    static int total;
    struct Shared {
        ~Shared() { total += marks[0] + marks[1] + marks[2]; }
        int marks[3];
    };
    test::LeakCheck leaks;
    {
        // Declared before shared, so it is destroyed after it: the main reference goes first, and
        // the last one may be dropped on any thread.
        std::vector<std::jthread> holders;
        auto shared = Ref<Shared>::make();
        for (int i = 0; i < 3; ++i) {
            holders.emplace_back([shared, i] {
                // Each thread writes only its own mark, without atomics. The destructor must see
                // all 3 * 1000 increments, whichever thread runs it.
                for (int copies = 0; copies < 1000; ++copies) ++Ref<Shared>(shared)->marks[i];
            });
        }
    }
    EXPECT_EQ(total, 3000);
    EXPECT_FALSE(Ref<uint8_t>::bytes(SIZE_MAX - 1));
}

TEST(ByteBuffer, KeepsItsBytesThroughGrowthConsumptionAndFailure) {
    test::LeakCheck leaks;
    Buffer buffer;
    buffer.consume(1);
    ASSERT_TRUE(buffer.assign({}));
    ASSERT_TRUE(buffer.assign(as_bytes("hello")));
    ASSERT_TRUE(buffer.append(as_bytes(", w")));
    // Appending 3 bytes to 5 needs 8, and doubling the capacity of 5 gives 10.
    EXPECT_EQ(buffer.capacity(), 10u);
    buffer.spare()[0] = 'o';
    buffer.commit(1);
    buffer.consume(2);
    EXPECT_FALSE(buffer.resize(SIZE_MAX));
    EXPECT_EQ(as_text(buffer), "llo, wo");
    buffer.consume(100);
    EXPECT_TRUE(buffer.empty());
}

TEST(ByteReading, ShortFieldsConsumeNothing) {
    const test::Bytes bytes = test::hex("8001020304050607 00000002 'ab' FFFFFFFF 09");
    ByteReader in(bytes);
    EXPECT_EQ(in.be64(), 0x8001020304050607u);
    EXPECT_EQ(as_text(in.length_prefixed().value()), "ab");
    // The length FFFFFFFF is more than what remains, so nothing is consumed and the same bytes are
    // read again below as FFFFFF and FF09.
    EXPECT_FALSE(in.length_prefixed());
    EXPECT_FALSE(in.be64());
    EXPECT_EQ(in.be24(), 0xFFFFFFu);
    EXPECT_EQ(in.be16(), 0xFF09);
    EXPECT_FALSE(in.u8());
}

}  // namespace
}  // namespace vyx
