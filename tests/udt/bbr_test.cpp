#include "udt/bbr.h"

#include "kernel/random.h"
#include "support/support.h"
#include "udt/cc_clock.h"
#include "udt/rate_sampler.h"

namespace VYX_UDT {
namespace {

using Mode = CBBRCC::Mode;

constexpr uint64_t kStart = 1'000'000'000;
constexpr int32_t kMSS = 1000;

// Pacing rates for 10 packets per 10 ms (bandwidth 16777) at each gain, in bytes/s: MSS x bw x gain
// / 256 x 10^6 / 2^24. The initial one comes from 10 packets per eighth of the 80 ms handshake RTT,
// the same bandwidth.
constexpr uint32_t kRateAt739 = 2'886'681;
constexpr uint32_t kRateAt320 = 1'249'983;
constexpr uint32_t kRateAt256 = 999'987;
constexpr uint32_t kRateAt192 = 749'990;
constexpr uint32_t kRateAt88 = 343'745;
constexpr uint32_t kBw = 16777;  // 10 x 2^24 / 10000

// One ACK or NAK: what it delivered, the sample the engine made of it, and the sampler's state.
struct Step {
    uint64_t dt = 10'000;  // after the previous one
    int32_t delivered = 10;
    int32_t interval = 10'000;
    int32_t rtt = 10'000;
    uint32_t in_flight = 50;
    uint32_t prior_in_flight = 50;
    int32_t losses = 0;
    bool app_limited = false;
};

class BbrTest : public ::testing::Test {
protected:
    void SetUp() override { start(kStart); }
    void TearDown() override { cc_hold_clock(0); }

    void start(uint64_t at, int32_t rtt = 80'000) {
        now = at;
        cc_hold_clock(now);
        total = 0;
        ack_seq = 0;
        sampler.init();
        cc.setMSS(kMSS);
        cc.setMaxCWndSize(1000);
        cc.setSndCurrSeqNo(0);
        cc.setRTT(rtt);
        cc.setRateSampler(&sampler);
        cc.init();
    }

    // Each step delivers after the packets the previous one did, so each starts a round.
    void step(const Step& s) {
        now += s.dt;
        cc_hold_clock(now);
        const uint64_t prior = total;
        if (s.delivered > 0) total += static_cast<uint64_t>(s.delivered);
        sampler.updateDelivered(total, now);
        sampler.setInFlight(s.in_flight);
        const CRateSample sample{.prior_time = now - 1,
                                 .prior_delivered = prior,
                                 .delivered = s.delivered,
                                 .interval = s.interval,
                                 .rtt = s.rtt,
                                 .losses = s.losses,
                                 .acked = static_cast<uint32_t>(std::max(s.delivered, 0)),
                                 .prior_in_flight = s.prior_in_flight,
                                 .app_limited = s.app_limited};
        if (s.losses != 0) {
            cc.onLoss({}, &sample);
        } else {
            cc.onACK(++ack_seq, &sample);
        }
    }

    // Four rounds at the same rate: STARTUP ends, and DRAIN with it once little enough is in flight.
    void toProbeBw() {
        for (int i = 0; i < 4; ++i) step({});
        step({.in_flight = 8});
        ASSERT_EQ(cc.getMode(), Mode::PROBE_BW);
    }

    // The phase a PROBE_BW entry at `at` starts in.
    static uint32_t entryPhase(uint64_t at) {
        return (7 - static_cast<uint32_t>(vyx::vyx_rand_seeded(static_cast<uint32_t>(at)) % 7) + 1) % 8;
    }

    uint64_t now = 0;
    uint64_t total = 0;
    int32_t ack_seq = 0;
    CRateSampler sampler;
    CBBRCC cc;
};

TEST_F(BbrTest, StartsFromTheHandshakeRTT) {
    EXPECT_EQ(cc.getType(), 2);
    EXPECT_EQ(cc.getMode(), Mode::STARTUP);
    EXPECT_EQ(cc.getPacingGain(), 739u);
    EXPECT_EQ(cc.getCwndGain(), 739u);
    EXPECT_EQ(cc.getCWndSize(), 10.0);
    EXPECT_EQ(cc.getACKInterval(), 5);
    EXPECT_EQ(cc.getACKPeriod(), 1000);
    EXPECT_EQ(cc.getMinRTT(), 500'000);
    EXPECT_EQ(cc.getBwWindow(), 26u);

    const struct {
        int32_t rtt;
        uint32_t rate;
    } cases[] = {
        {80'000, kRateAt739},
        {7, 0xFFFFFFFF},           // an eighth of it is 0, taken as 1 us: capped
        {2'000'000'000, 172'061},  // no bandwidth left: 1000 stands in
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rtt);
        start(kStart, c.rtt);
        EXPECT_EQ(cc.getPacingRate(), c.rate);
        EXPECT_DOUBLE_EQ(cc.getPktSndPeriod(), kMSS * 1e6 / c.rate);
    }
}

TEST_F(BbrTest, StartupGrowsTheWindowThenDrainsIntoProbeBw) {
    step({});
    EXPECT_EQ(cc.getMinRTT(), 10'000);  // from the first interval
    EXPECT_EQ(cc.getMaxBw(), kBw);
    EXPECT_EQ(cc.getRoundCount(), 1u);
    EXPECT_EQ(cc.getPacingRate(), kRateAt739);
    EXPECT_EQ(cc.getCWndSize(), 20.0);  // + 10 acked, towards 30 = 2.89 x 10 packets, made even
    step({});
    EXPECT_EQ(cc.getCWndSize(), 30.0);
    step({});
    EXPECT_EQ(cc.getCWndSize(), 30.0);  // at the target
    EXPECT_EQ(cc.getMode(), Mode::STARTUP);

    // The third round in a row without a quarter more bandwidth.
    step({});
    EXPECT_TRUE(cc.isFullBwReached());
    EXPECT_EQ(cc.getMode(), Mode::DRAIN);
    EXPECT_EQ(cc.getPacingGain(), 88u);
    EXPECT_EQ(cc.getCwndGain(), 739u);
    EXPECT_EQ(cc.getPacingRate(), kRateAt88);
    EXPECT_DOUBLE_EQ(cc.getPktSndPeriod(), kMSS * 1e6 / kRateAt88);
    EXPECT_EQ(cc.getCWndSize(), 30.0);

    step({.in_flight = 11});  // more than the 10 packets the path holds
    EXPECT_EQ(cc.getMode(), Mode::DRAIN);
    step({.in_flight = 10});
    EXPECT_EQ(cc.getMode(), Mode::PROBE_BW);
    EXPECT_EQ(cc.getCwndGain(), 512u);
    EXPECT_EQ(cc.getCycleIndex(), entryPhase(now));
    EXPECT_EQ(cc.getCWndSize(), 20.0);  // twice what the path holds
}

TEST_F(BbrTest, ProbeBwEntryNeverStartsByDraining) {
    int starts_probing = 0;
    for (uint64_t at = kStart; at < kStart + 40; ++at) {
        SCOPED_TRACE(at);
        start(at);
        toProbeBw();
        const uint32_t phase = entryPhase(now);
        EXPECT_EQ(cc.getCycleIndex(), phase);
        EXPECT_NE(phase, 1u);
        EXPECT_EQ(cc.getPacingGain(),
                  (std::array<uint32_t, 8>{320, 192, 256, 256, 256, 256, 256, 256}[phase]));
        if (phase == 0) ++starts_probing;
    }
    EXPECT_GT(starts_probing, 0);
}

TEST_F(BbrTest, ProbeBwCyclesThroughItsGains) {
    // Start where the PROBE_BW entry draws the 5/4 phase.
    uint64_t at = kStart;
    while (entryPhase(at + 50'000) != 0) ++at;
    start(at);
    toProbeBw();
    ASSERT_EQ(cc.getCycleIndex(), 0u);
    EXPECT_EQ(cc.getPacingRate(), kRateAt320);

    // Probing lasts a minimum RTT (10 ms) and until 14 packets, 5/4 of the path, are in flight...
    step({.dt = 5'000, .prior_in_flight = 20});
    step({.dt = 5'001, .prior_in_flight = 13});
    EXPECT_EQ(cc.getCycleIndex(), 0u);
    step({.dt = 1, .prior_in_flight = 14});
    EXPECT_EQ(cc.getCycleIndex(), 1u);
    EXPECT_EQ(cc.getPacingGain(), 192u);
    EXPECT_EQ(cc.getPacingRate(), kRateAt192);  // lower, and taken outside STARTUP

    // ...draining, until the path's 10 packets or a minimum RTT...
    step({.dt = 1, .prior_in_flight = 11});
    EXPECT_EQ(cc.getCycleIndex(), 1u);
    step({.dt = 1, .prior_in_flight = 10});
    EXPECT_EQ(cc.getCycleIndex(), 2u);
    EXPECT_EQ(cc.getPacingRate(), kRateAt256);

    // ...and cruising, a minimum RTT each, back to probing, which a loss also ends.
    step({.dt = 10'000, .prior_in_flight = 0});
    EXPECT_EQ(cc.getCycleIndex(), 2u);
    for (uint32_t phase = 3; phase < 8; ++phase) {
        step({.dt = 10'001});
        EXPECT_EQ(cc.getCycleIndex(), phase);
    }
    step({.dt = 10'001});
    EXPECT_EQ(cc.getCycleIndex(), 0u);
    step({.dt = 10'001, .prior_in_flight = 0, .losses = 1});
    EXPECT_EQ(cc.getCycleIndex(), 1u);
}

TEST_F(BbrTest, ProbeRttHoldsTheWindowDownAndRestoresIt) {
    toProbeBw();
    EXPECT_EQ(cc.getCWndSize(), 20.0);
    // RTT samples above the minimum leave it unconfirmed; after 10 s it is taken anew.
    step({.dt = 9'999'999, .rtt = 20'000});
    EXPECT_EQ(cc.getMode(), Mode::PROBE_BW);
    step({.dt = 2, .rtt = 20'000});
    EXPECT_EQ(cc.getMode(), Mode::PROBE_RTT);
    EXPECT_EQ(cc.getMinRTT(), 20'000);
    EXPECT_EQ(cc.getPacingGain(), 256u);
    EXPECT_EQ(cc.getCwndGain(), 256u);
    EXPECT_EQ(cc.getCWndSize(), 4.0);
    EXPECT_EQ(cc.getPacingRate(), kRateAt256);
    EXPECT_EQ(sampler.getAppLimited(), total + 50);  // what is in flight now is not the path's rate

    // The 200 ms count from when the flight has drained to 4 packets, and a round must pass too.
    step({.dt = 1'000, .rtt = 20'000, .in_flight = 5});
    step({.dt = 1'000, .rtt = 20'000, .in_flight = 4});
    const uint64_t drained = now;
    step({.dt = 200'001, .delivered = -1, .interval = -1, .rtt = -1, .in_flight = 4});
    EXPECT_EQ(cc.getMode(), Mode::PROBE_RTT);  // late enough, but no round has started
    step({.dt = 1, .rtt = 20'000, .in_flight = 4});
    EXPECT_GT(now, drained + 200'000);
    EXPECT_EQ(cc.getMode(), Mode::PROBE_BW);
    EXPECT_EQ(cc.getCwndGain(), 512u);
    // The saved 20, plus 10 acked, within the target of 2 x 16777 x 20000 / 2^24 = 40.
    EXPECT_EQ(cc.getCWndSize(), 30.0);

    // The minimum RTT counts as confirmed from the end of the stay.
    step({.dt = 9'999'000, .rtt = 30'000});
    EXPECT_EQ(cc.getMode(), Mode::PROBE_BW);
}

TEST_F(BbrTest, ProbeRttBeforeFullBandwidthReturnsToStartup) {
    // The rate doubles every round, so STARTUP has not ended.
    step({});
    // The first estimate came from an interval and did not confirm the minimum.
    step({.dt = 10'000'000 - 9'999, .delivered = 20, .rtt = 20'000});
    EXPECT_EQ(cc.getMode(), Mode::PROBE_RTT);
    EXPECT_EQ(cc.getCWndSize(), 4.0);
    step({.dt = 1'000, .delivered = 40, .rtt = 20'000, .in_flight = 3});
    step({.dt = 200'001, .delivered = 80, .rtt = 20'000, .in_flight = 3});
    EXPECT_FALSE(cc.isFullBwReached());
    EXPECT_EQ(cc.getMode(), Mode::STARTUP);
    EXPECT_EQ(cc.getPacingGain(), 739u);
    EXPECT_EQ(cc.getCwndGain(), 739u);
    EXPECT_EQ(cc.getCWndSize(), 100.0);  // the 20 saved on entering, plus 80 acknowledged
}

TEST_F(BbrTest, ModelTakesOnlyTrustworthySamples) {
    step({});
    ASSERT_EQ(cc.getMaxBw(), kBw);

    // An invalid sample counts no round and no bandwidth, but its RTT still counts.
    step({.delivered = -1, .interval = -1, .rtt = 5'000});
    EXPECT_EQ(cc.getRoundCount(), 1u);
    EXPECT_EQ(cc.getMaxBw(), kBw);
    EXPECT_EQ(cc.getMinRTT(), 5'000);

    // Application-limited: a slower rate is the application's, a faster one is the path's anyway.
    step({.delivered = 5, .app_limited = true});
    EXPECT_EQ(cc.getMaxBw(), kBw);
    step({.delivered = 20, .app_limited = true});
    EXPECT_EQ(cc.getMaxBw(), 2 * kBw);
    // Neither counts towards the end of STARTUP.
    for (int i = 0; i < 5; ++i) step({.delivered = 20, .app_limited = true});
    EXPECT_EQ(cc.getMode(), Mode::STARTUP);

    // The same ACK twice: the second changes nothing.
    const uint32_t rate = cc.getPacingRate(), rounds = cc.getRoundCount();
    const double cwnd = cc.getCWndSize();
    --ack_seq;
    step({.delivered = 40});
    EXPECT_EQ(cc.getPacingRate(), rate);
    EXPECT_EQ(cc.getRoundCount(), rounds);
    EXPECT_EQ(cc.getCWndSize(), cwnd);
}

TEST_F(BbrTest, StartupOnlyRaisesThePacingRate) {
    step({.delivered = 5});
    EXPECT_EQ(cc.getPacingRate(), kRateAt739);
    step({.delivered = 20});
    EXPECT_EQ(cc.getPacingRate(), 5'773'363u);  // 33554 at 739
}

TEST_F(BbrTest, BandwidthWindowWidensForShortPathsAndStaysWide) {
    const struct {
        int32_t first_interval;
        uint32_t window;
    } cases[] = {
        {1'500, 722},
        {500, 722},  // the first estimate is at least 1 ms
        {3'000, 482},
        {5'000, 26},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_interval);
        start(kStart);
        step({.interval = c.first_interval, .rtt = -1});
        step({.interval = c.first_interval, .rtt = -1});
        EXPECT_EQ(cc.getBwWindow(), c.window);
    }
    start(kStart);
    step({.interval = 1'500, .rtt = -1});
    step({.dt = 10'000'000, .rtt = 6'000});
    EXPECT_EQ(cc.getMinRTT(), 6'000);
    step({});
    EXPECT_EQ(cc.getBwWindow(), 722u);
}

TEST_F(BbrTest, WindowStaysWithinItsBounds) {
    const struct {
        const char* what;
        double flow_window;
        Step step;
        double cwnd;
    } cases[] = {
        {"grows by what was acknowledged", 1000, {}, 20},
        {"never past the flow window", 12, {}, 12},
        {"never below 4 packets", 1000, {.delivered = 1, .losses = 100}, 4},
        {"a loss takes its packets off", 1000, {.delivered = 2, .losses = 3}, 9},
        {"nothing acknowledged, nothing changes", 1000, {.delivered = 0}, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(kStart);
        cc.setMaxCWndSize(c.flow_window);
        step(c.step);
        EXPECT_EQ(cc.getCWndSize(), c.cwnd);
    }
}

TEST_F(BbrTest, NothingToLearnWithoutASampleOrASampler) {
    cc.onACK(5, nullptr);
    cc.onLoss({}, nullptr);
    CBBRCC alone;
    alone.setMSS(kMSS);
    alone.init();
    const CRateSample sample{.prior_time = 1, .delivered = 10, .interval = 10'000, .acked = 10};
    alone.onACK(1, &sample);
    alone.onLoss({}, &sample);
    EXPECT_EQ(alone.getCWndSize(), 10.0);
    EXPECT_EQ(cc.getCWndSize(), 10.0);
}

}  // namespace
}  // namespace VYX_UDT
