#include "udt/ccc.h"

#include <cmath>
#include <vector>

#include "kernel/random.h"
#include "support/support.h"
#include "udt/bbr.h"
#include "udt/cc_clock.h"

namespace VYX_UDT {
namespace {

constexpr uint64_t kStart = 1'000'000'000;
constexpr uint64_t kRCInterval = 10'000;
constexpr int32_t kRTT = 100'000;

// The native controller's step: the period shrinks so that the rate grows by `inc` packets per interval.
double increased(double period, double inc) {
    return period * kRCInterval / (period * inc + kRCInterval);
}

class NativeCCTest : public ::testing::Test {
protected:
    void SetUp() override { start(1000); }
    void TearDown() override { cc_hold_clock(0); }

    void start(int32_t snd_curr_seq) {
        now = kStart;
        cc_hold_clock(now);
        cc.setMSS(1500);
        cc.setMaxCWndSize(100);
        cc.setSndCurrSeqNo(snd_curr_seq);
        cc.setRTT(kRTT);
        cc.init();
    }

    // An ACK one rate-control interval after the last.
    void ack(int32_t seq) {
        now += kRCInterval;
        cc_hold_clock(now);
        cc.onACK(seq, nullptr);
    }

    void nak(std::vector<int32_t> list) { cc.onLoss(list, nullptr); }

    // Out of slow start with the period at exactly 1000 us.
    void cruise() {
        cc.setRcvRate(1000);
        cc.onTimeout();
        ASSERT_EQ(cc.getPktSndPeriod(), 1000.0);
    }

    uint64_t now = 0;
    CUDTCC cc;
};

TEST_F(NativeCCTest, StartsInSlowStart) {
    EXPECT_EQ(cc.getType(), 1);
    EXPECT_EQ(cc.getPktSndPeriod(), 1.0);
    EXPECT_EQ(cc.getCWndSize(), 16.0);
    EXPECT_EQ(cc.getACKPeriod(), 10'000);
    EXPECT_EQ(cc.getACKInterval(), 0);
    EXPECT_EQ(cc.getMinRTT(), kRTT);
    EXPECT_FALSE(cc.hasUserDefinedRTO());
    EXPECT_EQ(cc.getRTO(), -1);
}

TEST_F(NativeCCTest, RateControlRunsOncePerInterval) {
    cc_hold_clock(kStart + 9'999);
    cc.onACK(1000, nullptr);
    EXPECT_EQ(cc.getCWndSize(), 16.0);

    ack(1000);  // both ends count: the same sequence still adds one
    EXPECT_EQ(cc.getCWndSize(), 17.0);
    cc_hold_clock(now + 5'000);
    cc.onACK(1010, nullptr);
    EXPECT_EQ(cc.getCWndSize(), 17.0);
    ack(1010);
    EXPECT_EQ(cc.getCWndSize(), 28.0);
    EXPECT_EQ(cc.getPktSndPeriod(), 1.0);
}

TEST_F(NativeCCTest, SlowStartEndsPastTheFlowWindow) {
    const struct {
        int32_t rcv_rate;
        double period;  // on leaving slow start, before the increase of the same ACK
    } cases[] = {
        {0, (kRTT + 10'000) / 116.0},  // a window per RTT and interval
        {5000, 200.0},                 // the receiver's rate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rcv_rate);
        start(1000);
        cc.setRcvRate(c.rcv_rate);
        cc.setMaxCWndSize(116);
        ack(1099);  // 99 further, and both ends count: 16 + 100
        EXPECT_EQ(cc.getCWndSize(), 116.0);
        EXPECT_EQ(cc.getPktSndPeriod(), 1.0);  // at the flow window, not past it

        start(1000);
        cc.setRcvRate(c.rcv_rate);
        ack(1099);
        EXPECT_EQ(cc.getCWndSize(), 116.0);
        EXPECT_DOUBLE_EQ(cc.getPktSndPeriod(), increased(c.period, 0.01));
    }
}

TEST_F(NativeCCTest, IncreaseFollowsTheOrderOfTheSpareCapacity) {
    const struct {
        int32_t bandwidth;
        int32_t mss;
        double inc;
    } cases[] = {
        {0, 1500, 0.01},       // no estimate
        {1000, 1500, 0.01},    // exactly used up
        {1001, 1500, 0.01},    // 12 kbit/s spare: below the smallest step
        {10'000, 1500, 0.1},   // 9000 spare, a ninth of the capacity at most: 1111 x 12000 bit/s
        {100'000, 1500, 1.0},  // 11111 x 12000 bit/s, of the order 10^9
        {100'000, 0, 0.01},    // no segment size to take an order of
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bandwidth);
        start(1000);
        cruise();
        cc.setBandwidth(c.bandwidth);
        cc.setMSS(c.mss);
        ack(1000);
        EXPECT_DOUBLE_EQ(cc.getPktSndPeriod(), increased(1000, c.inc));
        EXPECT_EQ(cc.getCWndSize(), 1000 / 1e6 * (kRTT + 10'000) + 16);  // what arrives, plus slack
    }
}

TEST_F(NativeCCTest, LossPausesTheIncreaseAndCapsItUntilTheRateIsBack) {
    cruise();
    cc.setBandwidth(1'000'000);
    nak({2000});
    EXPECT_EQ(cc.getPktSndPeriod(), 1125.0);
    ack(1000);  // no increase in the interval of a loss
    EXPECT_EQ(cc.getPktSndPeriod(), 1125.0);

    // Slower than before the loss: a ninth of the capacity (111111 packets/s x 12000 bits) at most.
    ack(1000);
    const double recovered = increased(1125, 10);
    EXPECT_DOUBLE_EQ(cc.getPktSndPeriod(), recovered);
    ASSERT_LT(recovered, 1000);
    // Faster again: the whole spare capacity, 998111 packets/s of the order 10^11 bits.
    ack(1000);
    EXPECT_DOUBLE_EQ(cc.getPktSndPeriod(), increased(recovered, 100));
}

TEST_F(NativeCCTest, LossInSlowStartWithARateOnlySetsThePeriod) {
    cc.setRcvRate(2000);
    nak({500});
    EXPECT_EQ(cc.getPktSndPeriod(), 500.0);
    EXPECT_EQ(cc.getCWndSize(), 16.0);
    ack(1000);  // no loss flag: this interval does increase
    EXPECT_DOUBLE_EQ(cc.getPktSndPeriod(), increased(500, 0.01));
}

TEST_F(NativeCCTest, ALossEventDecreasesAtMostFiveTimes) {
    start(0);                                    // the last decrease is then at 0x7FFFFFFF, before 0
    nak({static_cast<int32_t>(0x80000000), 5});  // a range from 0: a new loss event
    // Out of slow start with a window per RTT, 110000 / 16 = 6875 us, then up by 1/8, rounded up.
    EXPECT_EQ(cc.getPktSndPeriod(), 7735.0);
    // The first event has no NAK average, so every further NAK of it decreases, four at most.
    for (double period : {8702.0, 9790.0, 11014.0, 12391.0, 12391.0, 12391.0}) {
        nak({0});
        EXPECT_EQ(cc.getPktSndPeriod(), period);
    }
}

// From the third loss event on, the NAKs of earlier ones have averaged 2, and the spacing of the
// decreases is drawn from 1 to 2, seeded by the send sequence at the event.
TEST_F(NativeCCTest, LaterDecreasesAreSpreadOverTheEvent) {
    // Send sequences at the third event that draw each spacing.
    int32_t draws_one = 0, draws_two = 0;
    for (int32_t seq = 3000; draws_one == 0 || draws_two == 0; ++seq) {
        (2 * vyx::vyx_rand_seeded(seq) > vyx::kRandMax ? draws_two : draws_one) = seq;
    }
    const struct {
        int32_t third_seq;
        std::vector<bool> decreases;  // for the new NAK and five of older losses
    } cases[] = {
        {draws_one, {true, true, true, true, true, false}},
        {draws_two, {true, true, false, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.third_seq);
        start(1000);
        cruise();
        cc.setSndCurrSeqNo(1500);
        for (int i = 0; i < 5; ++i) nak({1001});  // five NAKs of the first event
        cc.setSndCurrSeqNo(2500);
        for (int i = 0; i < 5; ++i) nak({1501});
        cc.setSndCurrSeqNo(c.third_seq);
        std::vector<bool> decreases;
        for (int32_t seq : {2501, 2000, 2000, 2000, 2000, 2000}) {
            const double before = cc.getPktSndPeriod();
            nak({seq});
            decreases.push_back(cc.getPktSndPeriod() != before);
        }
        EXPECT_EQ(decreases, c.decreases);
    }
}

TEST_F(NativeCCTest, TimeoutEndsSlowStartOnly) {
    const struct {
        int32_t rcv_rate;
        double period;
    } cases[] = {
        {0, 6875.0},    // (RTT + interval) / window
        {4000, 250.0},  // the receiver's rate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rcv_rate);
        start(1000);
        cc.setRcvRate(c.rcv_rate);
        cc.onTimeout();
        EXPECT_EQ(cc.getPktSndPeriod(), c.period);
        cc.setRcvRate(1);
        cc.onTimeout();
        EXPECT_EQ(cc.getPktSndPeriod(), c.period);
        ack(1000);  // out of slow start: the window follows the rate
        EXPECT_EQ(cc.getCWndSize(), 1 / 1e6 * (kRTT + 10'000) + 16);
    }
}

TEST_F(NativeCCTest, AnEmptyLossReportChangesNothing) {
    nak({});
    EXPECT_EQ(cc.getPktSndPeriod(), 1.0);
    ack(1000);
    EXPECT_EQ(cc.getCWndSize(), 17.0);  // still in slow start
}

TEST(CCFactory, EachConnectionGetsAControllerOfItsOwn) {
    vyx::test::LeakCheck leaks;
    const CCCFactory<CUDTCC> native;
    std::unique_ptr<CCC> one = native.create(), other = native.create();
    ASSERT_NE(one, nullptr);
    EXPECT_NE(one, other);
    EXPECT_EQ(one->getType(), 1);
    EXPECT_NE(dynamic_cast<CUDTCC*>(one.get()), nullptr);
    EXPECT_EQ(native.clone()->create()->getType(), 1);

    const std::unique_ptr<CCCVirtualFactory> bbr = std::make_unique<CCCFactory<CBBRCC>>();
    EXPECT_EQ(bbr->create()->getType(), 2);
    EXPECT_NE(dynamic_cast<CBBRCC*>(bbr->clone()->create().get()), nullptr);

    const char param[] = {'a', 'b', 'c'};
    one->setUserParam(param);
    EXPECT_EQ(std::string(one->getUserParam().begin(), one->getUserParam().end()), "abc");
}

}  // namespace
}  // namespace VYX_UDT
