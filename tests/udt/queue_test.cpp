#include "udt/queue.h"

#include <atomic>
#include <random>
#include <thread>

#include "kernel/clock.h"
#include "support/support.h"
#include "udt/core.h"

namespace VYX_UDT {

struct CSndUListTestAccess {
    static void insert(CSndUList& list, int64_t ts, const CUDT* u) { list.insert_(ts, u); }
    static void remove(CSndUList& list, const CUDT* u) { list.remove_(u); }

    // Every node is where its location says, and no child is due before its parent.
    static bool sound(const CSndUList& list) {
        for (int i = 0; i <= list.m_iLastEntry; ++i) {
            if (list.m_pHeap[i]->m_iHeapLoc != i) return false;
            if (i > 0 && list.m_pHeap[(i - 1) / 2]->m_llTimeStamp > list.m_pHeap[i]->m_llTimeStamp)
                return false;
        }
        return true;
    }
};

namespace {

using Access = CSndUListTestAccess;

struct Schedule {
    vyx::vyx_mutex_t window_lock;
    CEvent window;
    CTimer timer;
    CSndUList list{window_lock, window, timer};
};

std::vector<std::unique_ptr<CUDT>> engines(int count) {
    std::vector<std::unique_ptr<CUDT>> v;
    for (int i = 0; i < count; ++i) {
        v.push_back(std::make_unique<CUDT>());
        v.back()->open();
    }
    return v;
}

TEST(CSndUList, GrowsPastItsFirstSizeAndStaysAHeapThroughRemovals) {
    Schedule s;
    auto u = engines(CSndUList::kArrayLength + 100);
    std::mt19937 random(7);
    for (const auto& e : u) Access::insert(s.list, 2 + random() % 1000, e.get());
    EXPECT_TRUE(Access::sound(s.list));
    for (const auto& e : u) EXPECT_GE(e->getSNode()->m_iHeapLoc, 0);

    // Removing from the middle moves the last node into the hole, where it may belong higher up.
    for (size_t i = 0; i < u.size(); i += 3) {
        Access::remove(s.list, u[i].get());
        EXPECT_EQ(u[i]->getSNode()->m_iHeapLoc, -1);
        ASSERT_TRUE(Access::sound(s.list)) << i;
    }
    int64_t last = 0;
    while (s.list.getNextProcTime() != 0) {
        const int64_t top = static_cast<int64_t>(s.list.getNextProcTime());
        EXPECT_GE(top, last);
        last = top;
        for (const auto& e : u) {
            if (e->getSNode()->m_iHeapLoc == 0) {
                Access::remove(s.list, e.get());
                break;
            }
        }
    }
}

TEST(CSndUList, UpdateMovesOnlyWhenAskedAndEqualTimesKeepTheirPlace) {
    Schedule s;
    auto u = engines(3);
    Access::insert(s.list, 50, u[0].get());
    Access::insert(s.list, 50, u[1].get());
    EXPECT_EQ(u[0]->getSNode()->m_iHeapLoc, 0);  // strict comparisons: the first stays on top

    Access::insert(s.list, 80, u[2].get());
    s.list.update(u[2].get(), false);
    EXPECT_EQ(u[2]->getSNode()->m_llTimeStamp, 80);
    s.list.update(u[2].get(), true);
    EXPECT_EQ(u[2]->getSNode()->m_iHeapLoc, 0);
    EXPECT_EQ(u[2]->getSNode()->m_llTimeStamp, 1);
    EXPECT_TRUE(Access::sound(s.list));

    // Not connected: popped and dropped without a packet.
    CPacket packet;
    vyx::vyx_sock_addr_t addr;
    EXPECT_EQ(s.list.pop(addr, packet), -1);
    EXPECT_EQ(u[2]->getSNode()->m_iHeapLoc, -1);
}

TEST(CSndUList, AConnectionRemovedForGoodIsNeverPutBack) {
    Schedule s;
    auto u = engines(2);
    Access::insert(s.list, 50, u[0].get());
    Access::insert(s.list, 60, u[1].get());
    s.list.remove(u[0].get());
    EXPECT_EQ(u[0]->getSNode()->m_iHeapLoc, -1);
    EXPECT_EQ(u[1]->getSNode()->m_iHeapLoc, 0);

    // What a late ACK, send or timer would ask for, and the send thread's own reinsertion.
    s.list.update(u[0].get(), false);
    s.list.update(u[0].get(), true);
    Access::insert(s.list, 10, u[0].get());
    EXPECT_EQ(u[0]->getSNode()->m_iHeapLoc, -1);
    EXPECT_EQ(s.list.getNextProcTime(), 60u);

    // Removing one never scheduled, or twice, is harmless.
    s.list.remove(u[0].get());
    s.list.remove(u[1].get());
    s.list.remove(u[1].get());
    EXPECT_EQ(s.list.getNextProcTime(), 0u);
}

// The send thread reads the schedule's top, lets go of its lock and then sleeps towards that time; a new
// top in between must not leave it asleep until the old one.
TEST(CTimer, SleepsUntilItsTargetOrAnInterruptMadeSinceItLooked) {
    constexpr uint64_t kHourUs = 3'600'000'000;
    CTimer timer;
    uint64_t seen = timer.interruptions();
    timer.interrupt();
    timer.sleepto(CTimer::rdtsc() + kHourUs, seen);  // at once

    for (const bool by_interrupt : {false, true}) {
        SCOPED_TRACE(by_interrupt);
        std::atomic<bool> awake = false;
        seen = timer.interruptions();
        const uint64_t target = CTimer::rdtsc() + kHourUs;
        std::thread sleeper([&] {
            timer.sleepto(target, seen);
            awake = true;
        });
        if (by_interrupt) {
            timer.interrupt();
        } else {
            vyx::vyx_clock_shift(kHourUs / 1000);
        }
        EXPECT_TRUE(vyx::test::eventually([&] { return awake.load(); }));
        timer.interrupt();  // lets a failing case end
        sleeper.join();
    }
}

TEST(CHash, FindsEachIdInItsChain) {
    CHash hash;
    hash.init(1024);
    CUDT* a = reinterpret_cast<CUDT*>(0x1000);
    CUDT* b = reinterpret_cast<CUDT*>(0x2000);
    hash.insert(5, a);
    hash.insert(5 + 1024, b);  // the same chain
    EXPECT_EQ(hash.lookup(5), a);
    EXPECT_EQ(hash.lookup(5 + 1024), b);
    EXPECT_EQ(hash.lookup(5 + 2048), nullptr);
    hash.remove(5);
    EXPECT_EQ(hash.lookup(5), nullptr);
    EXPECT_EQ(hash.lookup(5 + 1024), b);
}

TEST(CRendezvousQueue, MatchesAddressAndIdOrAnyIdForZero) {
    CRendezvousQueue queue;
    CUDT* a = reinterpret_cast<CUDT*>(0x1000);
    CUDT* b = reinterpret_cast<CUDT*>(0x2000);
    const auto peer = *vyx::platform::parse_address("10.0.0.1");
    auto other = peer;
    other.port = 9;
    queue.insert(7, a, vyx::AddressFamily::kIpv4, peer, 0);
    queue.insert(8, b, vyx::AddressFamily::kIpv4, peer, 0);

    UDTSOCKET id = 0;
    EXPECT_EQ(queue.retrieve(peer, id), a);
    EXPECT_EQ(id, 7);
    id = 8;
    EXPECT_EQ(queue.retrieve(peer, id), b);
    id = 0;
    EXPECT_EQ(queue.retrieve(other, id), nullptr);
    queue.remove(7);
    EXPECT_EQ(queue.retrieve(peer, id), b);
    EXPECT_EQ(id, 8);
}

TEST(CRcvUList, ServesTheLeastRecentFirstAndUnlinksAnywhere) {
    CRcvUList list;
    auto u = engines(3);
    for (const auto& e : u) {
        e->getRNode()->m_bOnList = true;
        list.insert(e.get());
    }
    list.update(u[0].get());  // to the tail
    EXPECT_EQ(list.m_pUList, u[1]->getRNode());
    EXPECT_EQ(list.m_pLast, u[0]->getRNode());
    list.remove(u[2].get());
    list.remove(u[2].get());  // not linked any more: nothing happens
    EXPECT_EQ(list.m_pUList->m_pNext, u[0]->getRNode());
    EXPECT_EQ(list.m_pLast->m_pPrev, u[1]->getRNode());
    list.remove(u[1].get());
    list.remove(u[0].get());
    EXPECT_EQ(list.m_pUList, nullptr);
    EXPECT_EQ(list.m_pLast, nullptr);
}

}  // namespace
}  // namespace VYX_UDT
