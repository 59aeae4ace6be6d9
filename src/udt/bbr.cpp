#include "udt/bbr.h"

#include <algorithm>
#include <array>
#include <limits>

#include "kernel/random.h"
#include "udt/cc_clock.h"
#include "udt/rate_sampler.h"

namespace VYX_UDT {
namespace {

// 2/ln(2): the smallest gain that doubles the delivery rate every round in STARTUP.
constexpr uint32_t kHighGain = 739;
// Its inverse, to drain in one round the queue STARTUP built.
constexpr uint32_t kDrainGain = 88;
// Twice the path's capacity in flight: room for delayed and stretched ACKs.
constexpr uint32_t kProbeBwCwndGain = 512;
// Probe with 5/4 for one minimum RTT, drain what that queued with 3/4, then cruise for six.
constexpr std::array<uint32_t, 8> kPacingGainCycle = {320, 192, 256, 256, 256, 256, 256, 256};
// STARTUP goes on while the rate grows by a quarter per round.
constexpr uint32_t kFullBwGrowth = 320;
// The minimum RTT is probed again when it has not been seen for this long...
constexpr uint64_t kMinRTTWindowUs = 10'000'000;
// ...with at most kMinCwnd packets in flight for this long and one round.
constexpr uint64_t kProbeRTTTimeUs = 200'000;
// Enough to keep an ACK clock going with delayed ACKs.
constexpr uint32_t kMinCwnd = 4;
constexpr uint32_t kInitialCwnd = 10;
constexpr uint32_t kInitialMinRTTUs = 500'000;
constexpr int32_t kMinFirstRTTUs = 1000;
// The bandwidth filter remembers ten RTTs' worth of rounds; on short paths, rounds are so short that
// it needs many more of them to span a useful time.
constexpr uint32_t kBwWindowRounds = 26;
constexpr uint32_t kShortRTTBwWindowRounds = 722;
constexpr uint32_t kShortRTTUs = 2000;
constexpr uint32_t kMidRTTBwWindowRounds = 482;
constexpr uint32_t kMidRTTUs = 5000;
// When the rate sampler has seen this few packets delivered, the model is too young to hold the window.
constexpr uint64_t kYoungDelivered = 10;

constexpr uint32_t kMaxEvenWindow = std::numeric_limits<uint32_t>::max() - 1;

}  // namespace

void CBBRCC::init() {
    m_dPktSndPeriod = 0.0;
    m_dCWndSize = kInitialCwnd;
    m_iACKInterval = 5;
    m_iACKPeriod = std::min(m_iSYNInterval, 1000);
    m_iLastAck = sndCurrSeqNo();

    m_iPriorCwnd = 0;
    m_iRTTCount = 0;
    m_llNextRTTDelivered = 0;
    m_llProbeRTTDoneStamp = 0;
    m_bRestoreCwnd = m_bRoundStart = m_bProbeRTTRoundDone = false;
    m_bHasSeenRTT = false;
    m_iMinRTT = kInitialMinRTTUs;
    m_llMinRTTStamp = cc_time_us();
    m_BwFilter.reset(0, 0);

    m_iMaxPacingRate = 0xFFFFFFFF;
    m_iBwWindow = kBwWindowRounds;
    m_iPacingRate = 0;

    // Until a sample arrives, the initial window per eighth of the handshake's RTT.
    const uint64_t rtt = std::max<uint64_t>(static_cast<uint64_t>(std::max(m_iRTT, 0)) >> 3, 1);
    uint64_t bw = kInitialCwnd * kBwUnit / rtt;
    if (bw == 0) bw = 1000;
    m_Mode = Mode::STARTUP;  // so that the first rate is taken as a raise
    setPacingRate(static_cast<uint32_t>(std::min<uint64_t>(bw, std::numeric_limits<uint32_t>::max())),
                  kHighGain);

    m_iFullBw = 0;
    m_iFullBwCount = 0;
    m_iCycleIndex = 0;
    m_llCycleStamp = 0;
    enterStartup();
}

void CBBRCC::enterStartup() {
    m_Mode = Mode::STARTUP;
    m_iPacingGain = m_iCwndGain = kHighGain;
}

void CBBRCC::onACK(int32_t ack, const CRateSample* sample) {
    // The same ACK again delivers nothing new. Without a sample, or a sampler to read, there is nothing
    // to learn from.
    if (ack != m_iLastAck && sample != nullptr && m_pRateSampler != nullptr) {
        updateModel(*sample);
        setPacingRate(getMaxBw(), m_iPacingGain);
        setCwnd(*sample, sample->acked, getMaxBw(), m_iCwndGain);
    }
    m_iLastAck = ack;
}

void CBBRCC::onLoss(std::span<const int32_t> /*losslist*/, const CRateSample* sample) {
    if (sample == nullptr || m_pRateSampler == nullptr) return;
    updateModel(*sample);
    setPacingRate(getMaxBw(), m_iPacingGain);
    setCwnd(*sample, sample->acked, getMaxBw(), m_iCwndGain);
}

void CBBRCC::updateModel(const CRateSample& sample) {
    // Once widened for a short path, the window stays wide.
    if (m_iMinRTT < kShortRTTUs) {
        m_iBwWindow = kShortRTTBwWindowRounds;
    } else if (m_iMinRTT < kMidRTTUs) {
        m_iBwWindow = kMidRTTBwWindowRounds;
    }
    updateBw(sample);
    if (m_Mode == Mode::PROBE_BW && isNextCyclePhase(sample)) advanceCyclePhase();
    checkFullBwReached(sample);
    checkDrain();
    updateMinRtt(sample);
}

void CBBRCC::updateBw(const CRateSample& sample) {
    m_bRoundStart = false;
    if (sample.delivered < 0 || sample.interval <= 0) return;

    // A round ends when a packet sent after the previous round ended is delivered.
    if (sample.prior_delivered >= m_llNextRTTDelivered) {
        m_llNextRTTDelivered = m_pRateSampler->getDelivered();
        ++m_iRTTCount;
        m_bRoundStart = true;
    }
    // Saturated rather than wrapped, so that an absurd rate cannot pass for a slow one.
    const uint64_t bw =
        (static_cast<uint64_t>(sample.delivered) << 24) / static_cast<uint64_t>(sample.interval);
    const uint32_t bw32 = static_cast<uint32_t>(std::min<uint64_t>(bw, std::numeric_limits<uint32_t>::max()));
    // An application-limited sample shows what the application offered, not what the path can take,
    // unless it beats the estimate anyway.
    if (!sample.app_limited || bw32 >= getMaxBw()) m_BwFilter.runningMax(m_iBwWindow, m_iRTTCount, bw32);
}

bool CBBRCC::isNextCyclePhase(const CRateSample& sample) const {
    const bool full = static_cast<int64_t>(m_pRateSampler->getDeliveredTime() - m_llCycleStamp) >
                      static_cast<int64_t>(m_iMinRTT);
    if (m_iPacingGain == kGainUnit) return full;
    // Probing lasts until it has filled the pipe or met a loss...
    if (m_iPacingGain > kGainUnit) {
        return full &&
               (sample.losses != 0 || sample.prior_in_flight >= targetCwnd(getMaxBw(), m_iPacingGain));
    }
    // ...and draining until the queue is gone.
    return full || sample.prior_in_flight <= targetCwnd(getMaxBw(), kGainUnit);
}

void CBBRCC::advanceCyclePhase() {
    m_iCycleIndex = (m_iCycleIndex + 1) % kPacingGainCycle.size();
    m_llCycleStamp = m_pRateSampler->getDeliveredTime();
    m_iPacingGain = kPacingGainCycle[m_iCycleIndex];
}

void CBBRCC::checkFullBwReached(const CRateSample& sample) {
    if (isFullBwReached() || !m_bRoundStart || sample.app_limited) return;
    const uint32_t max_bw = getMaxBw();
    if (max_bw >= uint64_t{m_iFullBw} * kFullBwGrowth / kGainUnit) {
        m_iFullBw = max_bw;
        m_iFullBwCount = 0;
        return;
    }
    ++m_iFullBwCount;
}

void CBBRCC::checkDrain() {
    if (m_Mode == Mode::STARTUP && isFullBwReached()) {
        m_Mode = Mode::DRAIN;
        m_iPacingGain = kDrainGain;
        m_iCwndGain = kHighGain;
    }
    if (m_Mode == Mode::DRAIN && m_pRateSampler->getInFlight() <= targetCwnd(getMaxBw(), kGainUnit)) {
        resetProbeBwMode();
    }
}

void CBBRCC::resetProbeBwMode() {
    m_Mode = Mode::PROBE_BW;
    m_iPacingGain = kGainUnit;
    m_iCwndGain = kProbeBwCwndGain;
    // Connections that enter together must not probe together. The phase before the first is drawn
    // from 1 to 7, so the first is never the 3/4 phase (a drain right after draining).
    const int draw = vyx::vyx_rand_seeded(static_cast<uint32_t>(cc_time_us()));
    m_iCycleIndex = 7 - static_cast<uint32_t>(draw % 7);
    advanceCyclePhase();
}

void CBBRCC::resetMode() {
    if (isFullBwReached()) {
        resetProbeBwMode();
    } else {
        enterStartup();
    }
}

void CBBRCC::updateMinRtt(const CRateSample& sample) {
    const uint64_t now = cc_time_us();
    const bool expired = now > m_llMinRTTStamp + kMinRTTWindowUs;

    // The first estimate comes from the first valid interval, as no RTT sample is trusted yet.
    if (!m_bHasSeenRTT && sample.interval > 0) {
        m_iMinRTT = static_cast<uint32_t>(std::max(sample.interval, kMinFirstRTTUs));
        m_bHasSeenRTT = true;
    } else if (sample.rtt > 0 && (static_cast<uint32_t>(sample.rtt) <= m_iMinRTT || expired)) {
        m_iMinRTT = static_cast<uint32_t>(sample.rtt);
        m_llMinRTTStamp = now;
    }

    if (expired && m_Mode != Mode::PROBE_RTT) {
        m_Mode = Mode::PROBE_RTT;
        m_iPacingGain = m_iCwndGain = kGainUnit;
        saveCwnd();
        m_llProbeRTTDoneStamp = 0;
    }
    if (m_Mode != Mode::PROBE_RTT) return;

    // The rates seen while the window is held down say nothing about the path.
    m_pRateSampler->markAppLimited();
    if (m_llProbeRTTDoneStamp == 0) {
        if (m_pRateSampler->getInFlight() <= kMinCwnd) {
            m_llProbeRTTDoneStamp = now + kProbeRTTTimeUs;
            m_bProbeRTTRoundDone = false;
            m_llNextRTTDelivered = m_pRateSampler->getDelivered();
        }
        return;
    }
    if (m_bRoundStart) m_bProbeRTTRoundDone = true;
    if (m_bProbeRTTRoundDone && now > m_llProbeRTTDoneStamp) {
        m_llMinRTTStamp = now;
        m_bRestoreCwnd = true;
        resetMode();
    }
}

void CBBRCC::setPacingRate(uint32_t bw, uint32_t gain) {
    // MSS x bw x gain / 256 x 10^6 / 2^24, the last two steps split so that no product can overflow.
    const uint64_t scaled = uint64_t{static_cast<uint32_t>(std::max(m_iMSS, 0))} * bw * gain >> 8;
    uint64_t rate = (scaled >> 24) * 1'000'000 + ((scaled & (kBwUnit - 1)) * 1'000'000 >> 24);
    rate = std::min<uint64_t>(rate, m_iMaxPacingRate);
    // STARTUP only ever raises the rate: an early low sample must not slow the search.
    if (rate == 0 || (m_Mode == Mode::STARTUP && rate <= m_iPacingRate)) return;
    m_iPacingRate = static_cast<uint32_t>(rate);
    m_dPktSndPeriod = m_iMSS * 1'000'000.0 / static_cast<double>(rate);
}

// The packets that bw x minimum RTT x gain makes, rounded up to an even number (for delayed ACKs).
uint32_t CBBRCC::targetCwnd(uint32_t bw, uint32_t gain) const {
    const uint64_t bdp = uint64_t{bw} * m_iMinRTT;
    if (gain != 0 && bdp > std::numeric_limits<uint64_t>::max() / gain) return kMaxEvenWindow;
    const uint64_t cwnd = ((bdp * gain >> 8) + kBwUnit - 1) >> 24;
    return static_cast<uint32_t>(std::min<uint64_t>((cwnd + 1) & ~uint64_t{1}, kMaxEvenWindow));
}

void CBBRCC::saveCwnd() {
    const auto cwnd = static_cast<uint32_t>(m_dCWndSize);
    m_iPriorCwnd = m_Mode == Mode::PROBE_RTT ? std::max(m_iPriorCwnd, cwnd) : cwnd;
}

bool CBBRCC::setCwndToRecoverOrRestore(const CRateSample& sample, uint32_t /*acked*/, uint32_t& cwnd) {
    cwnd = static_cast<uint32_t>(m_dCWndSize);
    if (sample.losses > 0) cwnd = static_cast<uint32_t>(std::max<int64_t>(int64_t{cwnd} - sample.losses, 1));
    if (m_bRestoreCwnd) {
        cwnd = std::max(cwnd, m_iPriorCwnd);
        m_bRestoreCwnd = false;
    }
    return false;
}

void CBBRCC::setCwnd(const CRateSample& sample, uint32_t acked, uint32_t bw, uint32_t gain) {
    if (acked == 0) return;
    uint32_t cwnd = 0;
    setCwndToRecoverOrRestore(sample, acked, cwnd);
    const uint32_t target = targetCwnd(bw, gain);
    const uint64_t grown = uint64_t{cwnd} + acked;
    if (isFullBwReached()) {
        cwnd = static_cast<uint32_t>(std::min<uint64_t>(grown, target));
    } else if (cwnd < target || m_pRateSampler->getDelivered() < kYoungDelivered) {
        cwnd = static_cast<uint32_t>(std::min<uint64_t>(grown, kMaxEvenWindow));
    }
    cwnd = std::max(cwnd, kMinCwnd);
    m_dCWndSize = std::min<double>(cwnd, m_dMaxCWndSize);
    if (m_Mode == Mode::PROBE_RTT) m_dCWndSize = std::min(m_dCWndSize, double{kMinCwnd});
}

}  // namespace VYX_UDT
