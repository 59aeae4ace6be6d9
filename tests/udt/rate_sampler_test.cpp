#include "udt/rate_sampler.h"

#include <atomic>
#include <thread>
#include <vector>

#include "support/support.h"
#include "udt/cc_clock.h"

namespace VYX_UDT {
namespace {

class RateSamplerTest : public ::testing::Test {
protected:
    void SetUp() override {
        cc_hold_clock(1'000'000);
        sampler.init();
    }
    void TearDown() override { cc_hold_clock(0); }

    // One ACK at `now` reporting `received`, that acknowledges `records`.
    CRateSample ack(uint64_t received, uint64_t now, std::initializer_list<CDeliveryRecord*> records,
                    bool reported = false) {
        sampler.updateDelivered(received, now);
        CRateSample sample = sampler.startSample(7);
        for (CDeliveryRecord* record : records) sampler.onPktDelivered(*record, sample, reported);
        sampler.genSample(sampler.getNewlyDelivered(), reported ? 1 : 0, sample);
        return sample;
    }

    CRateSampler sampler;
};

TEST_F(RateSamplerTest, StampsPacketsWithTheDeliveryState) {
    CDeliveryRecord first, second;
    sampler.onPktSent(0, first, 1000);  // nothing in flight: a send phase starts
    sampler.onPktSent(1, second, 2000);
    EXPECT_EQ(first.m_ullSentTime, 1000u);
    EXPECT_EQ(first.m_ullFirstSentTime, 1000u);
    EXPECT_EQ(first.m_ullDeliveredTime, 1000u);
    EXPECT_EQ(second.m_ullSentTime, 2000u);
    EXPECT_EQ(second.m_ullFirstSentTime, 1000u);
    EXPECT_EQ(second.m_ullDeliveredTime, 1000u);
    EXPECT_EQ(second.m_ullDelivered, 0u);
    EXPECT_FALSE(second.m_bAppLimited);

    sampler.onPktSent(1, second, 3000);
    EXPECT_EQ(second.m_iTransmissions, 2u);
    EXPECT_EQ(second.m_ullSentTime, 3000u);
}

TEST_F(RateSamplerTest, MeasuresTheSlowerOfSendingAndAcknowledging) {
    CDeliveryRecord p1, p2, p3, p4;
    sampler.onPktSent(0, p1, 1000);
    sampler.onPktSent(1, p2, 2000);

    // Sent 1 ms apart, acknowledged 20 ms after the first: 2 packets over 20 ms.
    CRateSample sample = ack(2, 21'000, {&p1, &p2});
    EXPECT_EQ(sample.delivered, 2);
    EXPECT_EQ(sample.interval, 20'000);
    EXPECT_EQ(sample.rtt, 20'000);  // from the first packet, the only one asked
    EXPECT_EQ(sample.acked, 2u);
    EXPECT_EQ(sample.losses, 0);
    EXPECT_EQ(sample.prior_in_flight, 7u);
    EXPECT_EQ(sampler.getDelivered(), 2u);
    EXPECT_EQ(sampler.getDeliveredTime(), 21'000u);

    // p3, the first to see the new count, went out 20 ms after p2 was sent, and was acknowledged
    // 19 ms after that count: the sending took longer.
    sampler.onPktSent(1, p3, 22'000);
    sampler.onPktSent(2, p4, 23'000);
    sample = ack(4, 40'000, {&p3, &p4});
    EXPECT_EQ(sample.prior_delivered, 2u);
    EXPECT_EQ(sample.prior_time, 21'000u);
    EXPECT_EQ(sample.delivered, 2);
    EXPECT_EQ(sample.interval, 20'000);
    EXPECT_EQ(sample.rtt, 18'000);
}

TEST_F(RateSamplerTest, EachPacketCountsOnceAndOnlyFirstTransmissionsGiveAnRTT) {
    CDeliveryRecord p1, p2;
    sampler.onPktSent(0, p1, 1000);
    sampler.onPktSent(1, p2, 1100);
    sampler.onPktSent(2, p1, 1200);  // p1 again

    CRateSample sample = ack(1, 1500, {&p1}, true);
    EXPECT_EQ(sample.rtt, -1);  // p1 was sent twice
    EXPECT_EQ(sample.acked, 1u);
    EXPECT_EQ(sample.losses, 1);
    EXPECT_TRUE(p1.m_bReported);
    EXPECT_EQ(p1.m_ullDeliveredTime, 0u);

    // p1, reported already, and p2: one new. An RTT of 400 us is below what the timer can tell.
    sample = ack(2, 1500, {&p1, &p2});
    EXPECT_EQ(sample.acked, 1u);
    EXPECT_EQ(sample.rtt, 1000);
    EXPECT_FALSE(p1.m_bAcked);
    EXPECT_TRUE(p2.m_bAcked);
}

TEST_F(RateSamplerTest, APacketSentBeforeAnyDeliveryGivesNoSample) {
    CDeliveryRecord p1;
    sampler.onPktSent(1, p1, 1000);  // something in flight, and no delivery ever recorded
    const CRateSample sample = ack(1, 5000, {&p1});
    EXPECT_EQ(sample.prior_time, 0u);
    EXPECT_EQ(sample.delivered, -1);
    EXPECT_EQ(sample.interval, -1);
    EXPECT_EQ(sample.acked, 1u);
}

TEST_F(RateSamplerTest, IntervalsAreJudgedByTheMinimumRTT) {
    const struct {
        uint32_t min_rtt;
        int32_t interval;
        int32_t expected;
    } cases[] = {
        {3000, 4500, 3000},    // a short path: two thirds
        {3000, 2000, -1},      // faster than the path allows
        {6000, 9000, 9000},    // a longer path keeps the interval
        {50'000, 40'000, -1},  // the connection's default RTT, before any RTT sample
        {4999, 4999, 3332},    // just short: two thirds, truncated
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.min_rtt);
        sampler.init();
        sampler.resetMinRTT(0);
        sampler.updateMinRTT(1, c.min_rtt);
        EXPECT_EQ(sampler.getMinRTT(), c.min_rtt);
        CDeliveryRecord p1;
        sampler.onPktSent(0, p1, 1000);
        EXPECT_EQ(ack(1, 1000 + static_cast<uint64_t>(c.interval), {&p1}).interval, c.expected);
    }
}

TEST_F(RateSamplerTest, AnIdleSenderMarksItsSamplesApplicationLimited) {
    CDeliveryRecord p1, p2, p3;
    sampler.onPktSent(0, p1, 1000);
    ack(1, 11'000, {&p1});

    // A full window, or a loss still to resend, is no idleness.
    sampler.checkAppLimited(4, 4.0, true);
    sampler.checkAppLimited(0, 4.0, false);
    EXPECT_EQ(sampler.getAppLimited(), 0u);

    // Room in the window and nothing to resend: limited until the 2 packets in flight are through.
    sampler.checkAppLimited(2, 4.0, true);
    EXPECT_EQ(sampler.getAppLimited(), 3u);
    sampler.onPktSent(2, p2, 12'000);
    sampler.onPktSent(3, p3, 13'000);
    EXPECT_TRUE(p2.m_bAppLimited);

    CRateSample sample = ack(3, 30'000, {&p2});
    EXPECT_TRUE(sample.app_limited);
    EXPECT_EQ(sampler.getAppLimited(), 3u);  // not past the mark yet
    sample = ack(4, 31'000, {&p3});
    EXPECT_TRUE(sample.app_limited);         // p3 was sent while limited...
    EXPECT_EQ(sampler.getAppLimited(), 0u);  // ...but the mark is passed

    // With nothing delivered and nothing in flight the mark is 1, as 0 would mean not limited.
    sampler.init();
    sampler.setInFlight(0);
    sampler.markAppLimited();
    EXPECT_EQ(sampler.getAppLimited(), 1u);
}

TEST_F(RateSamplerTest, InitStartsOverAndCountsLosses) {
    CDeliveryRecord p1;
    sampler.onPktSent(0, p1, 1000);
    ack(5, 2000, {&p1});
    sampler.addLost(3);
    sampler.addLost(2);
    sampler.setInFlight(9);
    EXPECT_EQ(sampler.getLost(), 5u);
    EXPECT_FALSE(sampler.updateDelivered(4, 3000));  // the count never goes back
    EXPECT_EQ(sampler.getDeliveredTime(), 2000u);

    sampler.init();
    EXPECT_EQ(sampler.getLost(), 0u);
    EXPECT_EQ(sampler.getDelivered(), 0u);
    EXPECT_EQ(sampler.getInFlight(), 0u);
    EXPECT_EQ(sampler.getMinRTT(), 0xFFFFFFFFu);
}

// The send thread stamps packets, the application's thread marks idleness and the receive thread
// acknowledges, all at once; the sanitized builds check that they never race.
TEST_F(RateSamplerTest, ThreadsShareTheSampler) {
    constexpr uint32_t kPackets = 2000;
    std::vector<CDeliveryRecord> records(kPackets);
    std::atomic<uint32_t> sent = 0;
    {
        std::jthread sender([&] {
            for (uint32_t i = 0; i < kPackets; ++i) {
                sampler.onPktSent(i % 8, records[i], 1000 + i);
                sent.store(i + 1, std::memory_order_release);
            }
        });
        std::jthread application([&] {
            for (uint32_t i = 0; i < kPackets; ++i) sampler.checkAppLimited(i % 8, 4.0, true);
        });
        uint32_t acked = 0;
        while (acked < kPackets) {
            const uint32_t upto = sent.load(std::memory_order_acquire);
            if (upto == acked) {
                std::this_thread::yield();
                continue;
            }
            sampler.updateDelivered(upto, 2000 + upto);
            CRateSample sample = sampler.startSample(upto - acked);
            for (; acked < upto; ++acked) sampler.onPktDelivered(records[acked], sample, false);
            sampler.genSample(sampler.getNewlyDelivered(), 0, sample);
            sampler.setInFlight(0);
            sampler.markAppLimited();
        }
    }
    EXPECT_EQ(sampler.getDelivered(), kPackets);
    for (const CDeliveryRecord& record : records) ASSERT_TRUE(record.m_bAcked);
}

}  // namespace
}  // namespace VYX_UDT
