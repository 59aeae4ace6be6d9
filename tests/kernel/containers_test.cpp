/*
 * Exercises the vector, list, object pool and id pool for growth, failed allocation, id order and
 * release. The fixture's leak check surrounds the test bodies, and elements that own heap memory
 * make a missed destructor show up there. Time-dependent id reuse is driven by shifting the clock
 * instead of waiting. The list is compared with std::list through a long run of random edits.
 */
#include <climits>
#include <list>
#include <memory>
#include <random>

#include "kernel/id_pool.h"
#include "kernel/list.h"
#include "kernel/obj_pool.h"
#include "kernel/vector.h"
#include "support/support.h"

namespace vyx {
namespace {

using ::testing::ElementsAre;
using ::testing::Pointee;

// Cannot be copied, and leaks unless it is destroyed.
using Boxed = std::unique_ptr<int>;

Boxed box(int value) {
    return std::make_unique<int>(value);
}

// Throws bad_alloc on request, so a test can make the construction of an element fail as if memory
// had run out.
struct Fallible {
    explicit Fallible(bool fail) {
        if (fail) throw std::bad_alloc();
    }
};

// The member is built before a test body runs and destroyed after the body's locals, so the
// containers declared there are already gone when it ends.
class Containers : public ::testing::Test {
    test::LeakCheck leaks_;
};

TEST_F(Containers, EmptyOnesAllocateNothing) {
    const MemoryUsage before = vyx_mem_usage();
    // The tuple keeps one of each alive while the usage is compared.
    std::tuple<vyx_vector_t<int>, vyx_obj_pool_t<int>, vyx_id_pool_t<int>, vyx_list_t<int>> all;
    EXPECT_EQ(vyx_mem_usage(), before);
}

TEST_F(Containers, VectorDoublesAndShrinksAtAQuarter) {
    vyx_vector_t<Boxed> vector;
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(vyx_vector_push_back(vector, box(i)));
    // Here size is the count after the removal. Nine elements have grown the capacity to 16; it
    // halves to 8 when 4 are left and to 4 when 2 are left, and stays at 4 for the last one.
    for (size_t size = 8; size > 0; --size) {
        vyx_vector_remove(vector, 0);
        EXPECT_EQ(vector.capacity(), size > 4 ? 16u : size > 2 ? 8u : 4u) << size;
        EXPECT_EQ(*vector[0], static_cast<int>(9 - size));
    }
    // Index 1 is past the end of a vector with one element, so nothing is removed.
    vyx_vector_remove(vector, 1);
    EXPECT_EQ(vector.size(), 1u);
}

TEST_F(Containers, VectorMayAppendItsOwnElementWhileItGrows) {
    const std::string text(100, 'x');
    vyx_vector_t<std::string> vector(1);
    vyx_vector_push_back(vector, text);
    // The argument refers into the storage that growth replaces, so the new element must be built
    // before the old storage is released.
    vyx_vector_push_back(vector, vector[0]);
    EXPECT_THAT(std::vector(vector.begin(), vector.end()), ElementsAre(text, text));
}

TEST_F(Containers, LackOfMemoryChangesNothing) {
    vyx_vector_t<int> vector;
    vyx_vector_push_back(vector, 7);
    // With a four-byte int, this count times the element size wraps round to 4 bytes, so an
    // unchecked product would pass for a tiny request.
    EXPECT_FALSE(vyx_vector_extend(vector, SIZE_MAX / sizeof(int) + 2));
    EXPECT_THAT(std::vector(vector.begin(), vector.end()), ElementsAre(7));

    vyx_vector_t<Fallible> fallibles;
    EXPECT_FALSE(vyx_vector_push_back(fallibles, true));
    EXPECT_TRUE(fallibles.empty());

    vyx_list_t<Fallible> list;
    // The constructor throws inside the insertion: the list must stay empty, and the node's memory
    // must be given back for the leak check to pass.
    EXPECT_FALSE(vyx_list_insert_after(list, nullptr, true));
    EXPECT_EQ(list.size(), 0u);
    EXPECT_TRUE(vyx_list_insert_after(list, nullptr, false));
}

TEST_F(Containers, PoolGivesTheLowestIdAndSlotsNeverMove) {
    vyx_obj_pool_t<Boxed> pool;
    std::vector<Boxed*> slots;
    for (int id = 0; id < 100; ++id) {
        ASSERT_EQ(vyx_pool_alloc_id(pool), id);
        // An id is reserved first and gets its object later; until then the lookup gives null.
        EXPECT_EQ(vyx_pool_get(pool, id), nullptr);
        slots.push_back(vyx_pool_alloc_slot(pool, id, box(id)));
    }
    for (int id = 0; id < 100; ++id) {
        // The addresses were noted while the pool was still growing, so growth that moved objects
        // would be caught here.
        EXPECT_EQ(vyx_pool_get(pool, id), slots[id]);
        EXPECT_EQ(vyx_pool_index_of(pool, slots[id]), id);
        EXPECT_EQ(**slots[id], id);
    }
    const Boxed stranger;
    EXPECT_EQ(vyx_pool_index_of(pool, &stranger), -1);
    EXPECT_EQ(vyx_pool_alloc_id(pool, 50), -1);

    // The second 50, the 1000 and the -1 change nothing, which leaves 100 - 2 = 98 objects.
    for (int id : {50, 3, 50, 1000, -1}) vyx_pool_free_slot(pool, id);
    EXPECT_EQ(pool.size(), 98u);
    for (int id : {3, 50, 100}) EXPECT_EQ(vyx_pool_alloc_id(pool), id);
}

TEST_F(Containers, PoolFreesOnlyTrailingBuckets) {
    vyx_obj_pool_t<int> pool;
    for (int id = 0; id <= 20; ++id) vyx_pool_alloc_slot(pool, vyx_pool_alloc_id(pool));
    const size_t bytes = vyx_mem_usage().bytes;
    // Id 16 stays in use and holds the last bucket, so the empty bucket before it, for ids 8 to
    // 15, has to stay too. Freeing 16 then releases both, 16 + 8 ints.
    for (int id = 20; id >= 8; --id) {
        if (id != 16) vyx_pool_free_slot(pool, id);
    }
    EXPECT_EQ(vyx_mem_usage().bytes, bytes);
    vyx_pool_free_slot(pool, 16);
    EXPECT_EQ(vyx_mem_usage().bytes, bytes - (16 + 8) * sizeof(int));
}

TEST_F(Containers, ReleasedIdRestsBeforeItIsReused) {
    vyx_id_pool_t<Boxed> pool;
    *vyx_id_pool_get(pool, vyx_id_pool_alloc(pool)) = box(7);
    vyx_id_pool_release(pool, 0);
    EXPECT_EQ(vyx_id_pool_get(pool, 0), nullptr);
    vyx_clock_shift(5000);
    vyx_id_pool_release(pool, 0);  // does not restart the delay
    // Only 5000 ms have passed since id 0 was released, so it is passed over for 1.
    EXPECT_EQ(vyx_id_pool_alloc(pool), 1);
    vyx_id_pool_release(pool, 1);
    vyx_clock_shift(5000);
    // Now 10000 ms have passed since the first release of id 0 but 5000 since the second, so the
    // first one must be what counts.
    ASSERT_EQ(vyx_id_pool_alloc(pool), 0);
    // The reused id starts with a fresh null object, not the 7 it held before.
    EXPECT_EQ(*vyx_id_pool_get(pool, 0), nullptr);
    EXPECT_TRUE(vyx_id_pool_is_deferred(pool, 1));
}

TEST_F(Containers, DeferredIdAskedForByNumberKeepsItsObject) {
    vyx_id_pool_t<int> pool;
    for (int id : {1, 2, 3}) {
        *vyx_id_pool_get(pool, vyx_id_pool_alloc(pool, id)) = id * 10;
        vyx_id_pool_release(pool, id);
    }
    // Id 2 is taken back during its delay and keeps its 20. Once it is live, asking again gives
    // -1. Id 3 is asked for after the delay and starts again at 0.
    EXPECT_EQ(vyx_id_pool_alloc(pool, 2), 2);
    EXPECT_EQ(vyx_id_pool_alloc(pool, 2), -1);
    vyx_clock_shift(kIdReuseDelayMs);
    EXPECT_EQ(vyx_id_pool_alloc(pool, 3), 3);
    EXPECT_THAT(vyx_id_pool_get(pool, 2), Pointee(20));
    EXPECT_THAT(vyx_id_pool_get(pool, 3), Pointee(0));
}

TEST_F(Containers, DelayStartsAgainWhenTheClockGoesBack) {
    vyx_id_pool_t<int> pool;
    vyx_clock_shift(3'600'000);
    vyx_id_pool_release(pool, vyx_id_pool_alloc(pool));
    vyx_clock_shift(-3'600'000);
    // The release of id 0 is now stamped an hour ahead of the clock. The id must come back after
    // one ordinary delay, not an hour later.
    EXPECT_EQ(vyx_id_pool_alloc(pool), 1);
    vyx_clock_shift(kIdReuseDelayMs);
    EXPECT_EQ(vyx_id_pool_alloc(pool), 0);
}

TEST_F(Containers, IdPoolWalksLiveIdsOnlyAndTakesAnyInt) {
    vyx_id_pool_t<int> pool;
    for (int id = 0; id <= 65535; ++id) ASSERT_EQ(vyx_id_pool_alloc(pool, id), id);
    for (int id = 0; id < 65535; ++id) {
        if (id != 4) vyx_id_pool_release(pool, id);
    }
    std::vector<int> live;
    // The walk starts below the first id; each call moves id on to the next live one and returns
    // null at the end.
    for (int id = -1; vyx_id_pool_next(pool, id);) live.push_back(id);
    EXPECT_THAT(live, ElementsAre(4, 65535));

    for (int id : {INT_MIN, -1, 65536, INT_MAX}) {
        vyx_id_pool_release(pool, id);
        EXPECT_EQ(vyx_id_pool_get(pool, id), nullptr);
    }
    // Stepping on from INT_MAX by adding one would overflow, so the end must be recognised first.
    int last = INT_MAX;
    EXPECT_EQ(vyx_id_pool_next(pool, last), nullptr);
    EXPECT_EQ(vyx_id_pool_alloc(pool, -2), -1);

    // Clearing also drops the delays: id 0 was released just above, yet it is handed out at once.
    vyx_id_pool_clear(pool);
    EXPECT_EQ(vyx_id_pool_alloc(pool), 0);
}

TEST_F(Containers, ListAgreesWithTheStandardOne) {
    vyx_list_t<Boxed> list;
    std::list<int> model;
    // The default seed gives the same sequence on each run, so a failure can be repeated.
    std::minstd_rand random;
    for (int step = 0; step < 2000; ++step) {
        // A place runs from 0 to the size inclusive. Place 0 leaves node null, which means
        // insertion at the front.
        const size_t place = random() % (model.size() + 1);
        vyx_list_t<Boxed>::Node* node = nullptr;  // the one before that place
        for (size_t i = 0; i < place; ++i) node = node ? node->next : list.head();
        const auto position = std::next(model.begin(), place);
        if (node && random() % 2 == 0) {
            vyx_list_remove(list, node);
            model.erase(std::prev(position));
        } else {
            vyx_list_insert_after(list, node, box(step));
            model.insert(position, step);
        }
        // Walking both ways checks the next and prev links separately, since an edit may repair
        // one and miss the other.
        std::list<int> forwards, backwards;
        for (const Boxed& value : list) forwards.push_back(*value);
        for (node = list.tail(); node; node = node->prev) backwards.push_front(*node->payload);
        ASSERT_EQ(forwards, model);
        ASSERT_EQ(backwards, model);
    }
    const vyx_list_t<Boxed> moved = std::move(list);
    EXPECT_EQ(moved.size(), model.size());
    EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace vyx
