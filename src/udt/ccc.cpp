#include "udt/ccc.h"

#include <algorithm>
#include <cmath>

#include "kernel/random.h"
#include "udt/cc_clock.h"
#include "udt/seqno.h"

namespace VYX_UDT {
namespace {

constexpr double kInitialWindow = 16.0;  // packets, also the slack added to the window after slow start
// A loss event multiplies the period by this, that is cuts the rate to 8/9...
constexpr double kDecreaseFactor = 1.125;
// ...and among the NAKs of one event at most this many, the first included, do so.
constexpr int32_t kMaxDecreases = 5;
// The smallest increase of the rate, in packets per rate-control interval.
constexpr double kMinIncrease = 0.01;
// A tenth of a percent of the capacity's decimal order (1.5 x 10^-6 of it, in bits), per interval.
constexpr double kIncreaseScale = 0.0000015;

}  // namespace

void CUDTCC::init() {
    m_iRCInterval = m_iSYNInterval;
    m_LastRCTime = cc_time_us();
    m_iACKPeriod = std::min(m_iRCInterval, m_iSYNInterval);
    m_bSlowStart = true;
    m_iLastAck = sndCurrSeqNo();
    m_bLoss = false;
    m_iLastDecSeq = CSeqNo::decseq(m_iLastAck);
    m_dLastDecPeriod = 1.0;
    m_iAvgNAKNum = 0;
    m_iNAKCount = 0;
    m_iDecRandom = 1;
    m_dCWndSize = kInitialWindow;
    m_dPktSndPeriod = 1.0;
}

// Slow start ends with the rate the receiver sees, or without one, with a window per RTT.
void CUDTCC::leaveSlowStart() {
    m_bSlowStart = false;
    m_dPktSndPeriod = m_iRcvRate > 0 ? 1'000'000.0 / m_iRcvRate : (m_iRTT + m_iRCInterval) / m_dCWndSize;
}

void CUDTCC::onACK(int32_t ack, const CRateSample* /*sample*/) {
    // Rate control runs once per interval. A clock that went back starts the interval again.
    const uint64_t now = cc_time_us();
    if (now >= m_LastRCTime && now - m_LastRCTime < static_cast<uint64_t>(m_iRCInterval)) return;
    m_LastRCTime = now;

    if (m_bSlowStart) {
        m_dCWndSize += CSeqNo::seqlen(m_iLastAck, ack);
        m_iLastAck = ack;
        if (m_dCWndSize > m_dMaxCWndSize) leaveSlowStart();
    } else {
        // What arrives in one RTT and interval, and some slack.
        m_dCWndSize = m_iRcvRate / 1'000'000.0 * (m_iRTT + m_iRCInterval) + kInitialWindow;
    }
    if (m_bSlowStart) return;
    // No increase in the interval after a loss.
    if (m_bLoss) {
        m_bLoss = false;
        return;
    }

    // Spare capacity in packets/s; above the rate of the last decrease, a ninth of the capacity at most.
    int64_t spare = static_cast<int64_t>(m_iBandwidth - 1'000'000.0 / m_dPktSndPeriod);
    if (m_dPktSndPeriod > m_dLastDecPeriod && m_iBandwidth / 9 < spare) spare = m_iBandwidth / 9;

    // The step grows with the decimal order of the spare capacity in bits/s. Without a segment size
    // there is no order to take, and the smallest step keeps the period a number.
    double inc = kMinIncrease;
    if (spare > 0 && m_iMSS > 0) {
        const double bits = static_cast<double>(spare) * m_iMSS * 8.0;
        inc = std::max(std::pow(10.0, std::ceil(std::log10(bits))) * kIncreaseScale / m_iMSS, kMinIncrease);
    }
    m_dPktSndPeriod = (m_dPktSndPeriod * m_iRCInterval) / (m_dPktSndPeriod * inc + m_iRCInterval);
}

void CUDTCC::onLoss(std::span<const int32_t> losslist, const CRateSample* /*sample*/) {
    // A report that names no packet reports no loss.
    if (losslist.empty()) return;
    if (m_bSlowStart) {
        leaveSlowStart();
        if (m_iRcvRate > 0) return;
    }
    m_bLoss = true;

    const int32_t first = losslist[0] & CSeqNo::m_iMaxSeqNo;
    if (CSeqNo::seqcmp(first, m_iLastDecSeq) > 0) {
        // A new loss event: one decrease now, and more on every m_iDecRandom-th NAK that follows, the
        // spacing drawn around the number of NAKs an event has had.
        m_dLastDecPeriod = m_dPktSndPeriod;
        m_dPktSndPeriod = std::ceil(m_dPktSndPeriod * kDecreaseFactor);
        m_iAvgNAKNum = static_cast<int32_t>(std::ceil(m_iAvgNAKNum * 0.875 + m_iNAKCount * 0.125));
        m_iNAKCount = 1;
        m_iDecCount = 1;
        m_iLastDecSeq = sndCurrSeqNo();
        const int draw = vyx::vyx_rand_seeded(static_cast<uint32_t>(m_iLastDecSeq));
        m_iDecRandom = std::max(
            static_cast<int32_t>(std::ceil(m_iAvgNAKNum * static_cast<double>(draw) / vyx::kRandMax)), 1);
    } else if (m_iDecCount < kMaxDecreases) {
        ++m_iDecCount;
        ++m_iNAKCount;
        if (m_iNAKCount % m_iDecRandom == 0) {
            m_dPktSndPeriod = std::ceil(m_dPktSndPeriod * kDecreaseFactor);
            m_iLastDecSeq = sndCurrSeqNo();
        }
    }
}

void CUDTCC::onTimeout() {
    if (m_bSlowStart) leaveSlowStart();
}

}  // namespace VYX_UDT
