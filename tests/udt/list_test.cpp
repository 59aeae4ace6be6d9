#include "udt/list.h"

#include <random>
#include <set>

#include "support/support.h"
#include "udt/clocked.h"
#include "udt/seqno.h"

namespace VYX_UDT {
namespace {

constexpr int32_t kMax = CSeqNo::m_iMaxSeqNo;
constexpr int64_t kSpace = int64_t{kMax} + 1;

int32_t seq(int64_t unwrapped) {
    return static_cast<int32_t>(unwrapped % kSpace);
}

using test::ClockedTest;
using test::g_now_us;

TEST(SndLossList, MergesAndSplitsRanges) {
    CSndLossList list(64);
    EXPECT_EQ(list.insert(3, 5), 3);
    EXPECT_EQ(list.insert(3, 7), 2);
    EXPECT_EQ(list.insert(4, 5), 0);
    EXPECT_EQ(list.insert(6, 9), 2);
    EXPECT_EQ(list.insert(8, 8), 0);
    EXPECT_EQ(list.getLossLength(), 7);
    EXPECT_EQ(list.insert(9, 3), 0);  // backwards
    // -1 marks an empty slot: a number with bit 31 set is never listed.
    EXPECT_EQ(list.insert(0x7FFFFFF5, -1), 0);
    EXPECT_EQ(list.insert(-1, -1), 0);
    EXPECT_EQ(list.getLossLength(), 7);

    CSndLossList apart(64);
    apart.insert(3, 4);
    EXPECT_EQ(apart.insert(5, 5), 1);
    EXPECT_EQ(apart.getLossLength(), 3);

    CSndLossList cut(64);
    cut.insert(3, 7);
    cut.remove(5);
    EXPECT_EQ(cut.getLossLength(), 2);
    EXPECT_EQ(cut.getLostSeq(), 6);
    EXPECT_EQ(cut.getLostSeq(), 7);
    EXPECT_EQ(cut.getLostSeq(), -1);
}

// The list against a plain set, across the wrap of the sequence numbers.
TEST(SndLossList, AgreesWithASet) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto uniform = [&](int lo, int hi) {
            return std::uniform_int_distribution<int>(lo, hi)(random);
        };
        CSndLossList list(1024);
        std::set<int64_t> model;
        int64_t acked = kMax - 2000 + uniform(0, 1000);  // everything up to here is gone
        for (int op = 0; op < 4000; ++op) {
            const int what = uniform(0, 9);
            if (what < 6) {
                const int64_t first = acked + 1 + uniform(0, 400);
                const int64_t last = first + (uniform(0, 2) == 0 ? 0 : uniform(0, 30));
                int added = 0;
                for (int64_t n = first; n <= last; ++n) added += model.insert(n).second;
                ASSERT_EQ(list.insert(seq(first), seq(last)), added) << first - acked << " " << last - acked;
            } else if (what < 8) {
                const int64_t upto = acked + uniform(-3, 40);
                list.remove(seq(upto));
                model.erase(model.begin(), model.upper_bound(upto));
                acked = std::max(acked, upto);
            } else {
                const int32_t lost = list.getLostSeq();
                if (model.empty()) {
                    ASSERT_EQ(lost, -1);
                } else {
                    ASSERT_EQ(lost, seq(*model.begin()));
                    model.erase(model.begin());
                }
            }
            ASSERT_EQ(list.getLossLength(), static_cast<int>(model.size())) << "op " << op;
        }
        while (!model.empty()) {
            ASSERT_EQ(list.getLostSeq(), seq(*model.begin()));
            model.erase(model.begin());
        }
        EXPECT_EQ(list.getLostSeq(), -1);
    }
}

std::set<int32_t> reported(const CRcvLossList& list, int limit = 4096) {
    std::vector<int32_t> words(static_cast<size_t>(limit));
    int len = 0;
    list.getLossArray(words, len, limit);
    std::set<int32_t> numbers;
    for (int i = 0; i < len; ++i) {
        if (words[i] < 0) {
            const int32_t first = words[i] & kMax;
            for (int32_t n = first;; n = CSeqNo::incseq(n)) {
                numbers.insert(n);
                if (n == words[i + 1]) break;
            }
            ++i;
        } else {
            numbers.insert(words[i]);
        }
    }
    return numbers;
}

TEST(RcvLossList, RemovesNumbersAndReports) {
    CRcvLossList list(64);
    list.insert(10, 20);
    EXPECT_TRUE(list.remove(15));
    EXPECT_EQ(list.getLossLength(), 10);
    EXPECT_TRUE(list.remove(10));
    EXPECT_FALSE(list.remove(10));
    EXPECT_FALSE(list.remove(25));
    EXPECT_EQ(list.getFirstLostSeq(), 11);
    int32_t words[8];
    int len = 0;
    list.getLossArray(words, len, 8);
    ASSERT_EQ(len, 4);
    EXPECT_EQ(static_cast<uint32_t>(words[0]), 0x8000000Bu);
    EXPECT_EQ(words[1], 14);
    EXPECT_EQ(static_cast<uint32_t>(words[2]), 0x80000010u);
    EXPECT_EQ(words[3], 20);

    CRcvLossList singles(64);
    singles.insert(10, 10);
    singles.insert(11, 11);  // a single-number tail is not lengthened
    singles.getLossArray(words, len, 8);
    ASSERT_EQ(len, 2);
    EXPECT_EQ(words[0], 10);
    EXPECT_EQ(words[1], 11);

    CRcvLossList mixed(64);
    mixed.insert(5, 9);
    mixed.insert(12, 12);
    mixed.getLossArray(words, len, 8);
    ASSERT_EQ(len, 3);
    EXPECT_EQ(static_cast<uint32_t>(words[0]), 0x80000005u);
    EXPECT_EQ(words[1], 9);
    EXPECT_EQ(words[2], 12);
    mixed.getLossArray(words, len, 2);  // no room for the range's second word after it
    EXPECT_EQ(len, 2);
}

TEST(RcvLossList, RemovesWrappedAndHugeRanges) {
    CRcvLossList list(64);
    list.insert(kMax - 3, 2);
    EXPECT_TRUE(list.remove(kMax - 1, 1));
    EXPECT_EQ(list.getLossLength(), 3);
    EXPECT_EQ(reported(list), (std::set<int32_t>{kMax - 3, kMax - 2, 2}));

    // A drop request names whatever range it likes: only the listed numbers cost anything.
    CRcvLossList far(64);
    far.insert(100, 120);
    EXPECT_TRUE(far.remove(1, kMax - 1));
    EXPECT_EQ(far.getLossLength(), 0);
    EXPECT_EQ(far.getFirstLostSeq(), -1);
}

TEST(RcvLossList, AgreesWithASet) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto uniform = [&](int lo, int hi) {
            return std::uniform_int_distribution<int>(lo, hi)(random);
        };
        CRcvLossList list(2048);
        std::set<int64_t> model;
        int64_t current = kMax - 3000 + uniform(0, 2000);  // the largest number received
        for (int op = 0; op < 4000; ++op) {
            const int what = uniform(0, 9);
            if (what < 4) {  // a packet from ahead: the numbers between are lost
                const int64_t arrived = current + 1 + (uniform(0, 1) ? 0 : uniform(1, 20));
                if (arrived > current + 1) {
                    list.insert(seq(current + 1), seq(arrived - 1));
                    for (int64_t n = current + 1; n < arrived; ++n) model.insert(n);
                }
                current = arrived;
            } else if (what < 8) {  // a lost packet arrives, or a duplicate
                const int64_t n = current - uniform(0, 100);
                ASSERT_EQ(list.remove(seq(n)), model.erase(n) == 1) << current - n;
            } else {  // a drop request
                const int64_t first = current - uniform(0, 150);
                const int64_t last = first + uniform(0, 40);
                EXPECT_TRUE(list.remove(seq(first), seq(last)));
                model.erase(model.lower_bound(first), model.upper_bound(last));
            }
            // Keep what is listed within the list's reach, as the receive buffer does.
            while (!model.empty() && *model.begin() < current - 1500) {
                list.remove(seq(*model.begin()));
                model.erase(model.begin());
            }
            ASSERT_EQ(list.getLossLength(), static_cast<int>(model.size())) << "op " << op;
            ASSERT_EQ(list.getFirstLostSeq(), model.empty() ? -1 : seq(*model.begin()));
        }
        std::set<int32_t> expected;
        for (int64_t n : model) expected.insert(seq(n));
        EXPECT_EQ(reported(list, 8192), expected);
    }
}

TEST_F(ClockedTest, ACKWindowMeasuresTheRoundTrip) {
    CACKWindow window(1024);
    int32_t ack = 0;
    EXPECT_EQ(window.acknowledge(1, ack), -1);
    window.store(1, 100);
    g_now_us += 500;
    window.store(2, 200);
    window.store(3, 300);
    g_now_us += 1500;
    EXPECT_EQ(window.acknowledge(2, ack), 1500);
    EXPECT_EQ(ack, 200);
    EXPECT_EQ(window.acknowledge(1, ack), -1);  // dropped with the newer one
    EXPECT_EQ(window.acknowledge(3, ack), 1500);
    EXPECT_EQ(window.acknowledge(3, ack), -1);  // the window is empty now

    for (int32_t n = 10; n < 10 + 1024 + 5; ++n) window.store(n, n);
    EXPECT_EQ(window.acknowledge(10, ack), -1);  // overwritten by the newer ones
    EXPECT_EQ(window.acknowledge(10 + 1024 + 4, ack), 0);
    EXPECT_EQ(ack, 10 + 1024 + 4);
}

TEST_F(ClockedTest, TimeWindowEstimatesSpeedAndBandwidth) {
    CPktTimeWindow window(16);
    for (int i = 0; i < 17; ++i) {
        g_now_us += 1000;
        window.onPktArrival();
    }
    EXPECT_EQ(window.getPktRcvSpeed(), 1000);

    // Eight intervals near the median are not enough.
    for (int i = 0; i < 8; ++i) {
        g_now_us += 100000;
        window.onPktArrival();
    }
    EXPECT_EQ(window.getPktRcvSpeed(), 0);

    for (int i = 0; i < 16; ++i) {
        window.probe1Arrival();
        g_now_us += 250;
        window.probe2Arrival();
    }
    EXPECT_EQ(window.getBandwidth(), 4000);

    // Packet pairs that arrive at the same instant say nothing about the link.
    for (int i = 0; i < 16; ++i) {
        window.probe1Arrival();
        window.probe2Arrival();
    }
    EXPECT_EQ(window.getBandwidth(), 0);
    for (int i = 0; i < 16; ++i) window.onPktArrival();
    EXPECT_EQ(window.getPktRcvSpeed(), 0);
}

// Until a window has filled, only what it measured counts: nothing yet says nothing, not a made-up
// speed of 1 packet a second or a capacity of 1000.
TEST_F(ClockedTest, TimeWindowEstimatesOnlyFromWhatItMeasured) {
    CPktTimeWindow window(64);
    EXPECT_EQ(window.getPktRcvSpeed(), 0);
    EXPECT_EQ(window.getBandwidth(), 0);

    // The first arrival only starts the clock, long after the window was made; nine intervals then
    // give a speed.
    g_now_us += 5'000'000;
    for (int i = 0; i < 9; ++i) {
        window.onPktArrival();
        EXPECT_EQ(window.getPktRcvSpeed(), 0);
        g_now_us += 500;
    }
    window.onPktArrival();
    EXPECT_EQ(window.getPktRcvSpeed(), 2000);

    // One pair is a measurement; a second without its first is none.
    window.probe1Arrival();
    g_now_us += 100;
    window.probe2Arrival();
    EXPECT_EQ(window.getBandwidth(), 10000);
    g_now_us += 50000;
    window.probe2Arrival();
    EXPECT_EQ(window.getBandwidth(), 10000);
    window.probe1Arrival();
    window.cancelProbe();
    g_now_us += 50000;
    window.probe2Arrival();
    EXPECT_EQ(window.getBandwidth(), 10000);
}

}  // namespace
}  // namespace VYX_UDT
