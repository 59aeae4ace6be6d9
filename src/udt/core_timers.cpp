// The connection's timers: ACKs, retransmission, keep-alive, death of a silent peer, and the
// statistics line.
#include <algorithm>
#include <cinttypes>

#include "udt/core.h"
#include "udt/hooks.h"
#include "udt/queue.h"
#include "udt/seqno.h"
#include "udt/timer.h"

namespace VYX_UDT {

namespace {

constexpr uint64_t kStatIntervalUs = 2'000'000;
// A peer silent this long, after more than kDeadExpiries expiries, is gone.
constexpr uint64_t kPeerDeadUs = 5'000'000;
constexpr int kDeadExpiries = 16;
// Light ACKs go out every this many packets between full ones.
constexpr int kLightAckPackets = 64;

}  // namespace

// Sets the pacing interval in clock ticks: the congestion control's period in microseconds times
// m_ullCPUFrequency. A bandwidth cap can only lengthen it. With m_iMSS 1500 and a cap of 1,500,000
// bytes per second, 1000 packets fit in a second, so the interval is at least 1000 microseconds.
void CUDT::CCUpdate() {
    if (!m_pCC) return;
    uint64_t interval =
        static_cast<uint64_t>(static_cast<double>(m_ullCPUFrequency) * m_pCC->getPktSndPeriod());
    m_dCongestionWindow = m_pCC->getCWndSize();
    // Read once, so that the test and the division use the same value; zero or less means no cap.
    const int64_t maxbw = m_llMaxBW;
    if (maxbw > 0) {
        const double packets_per_s = static_cast<double>(maxbw) / m_iMSS;
        const double min_period = 1000000.0 / packets_per_s * static_cast<double>(m_ullCPUFrequency);
        if (min_period > static_cast<double>(interval)) interval = static_cast<uint64_t>(min_period);
    }
    m_ullInterval = interval;
}

// Returns 0 when no ACK is due and 1 when one is wanted at once, since the clock is already past
// 1. The max keeps a next-ACK time of 0 from reading as "nothing due".
uint64_t CUDT::getAckDueTime() const {
    if (!m_bBuffersMade) return 0;
    if (m_bAckRequested) return 1;
    if (CSeqNo::seqcmp(ackCandidate(), m_iRcvLastAck) <= 0) return 0;
    return std::max<uint64_t>(m_ullNextACKTime, 1);
}

// Walks the send buffer from the first unacknowledged packet and puts the expired ones on the loss
// list as runs. With base 100 and offsets 0, 1 and 3 expired, it inserts 100 to 101 and then 103
// to 103.
int CUDT::requeueExpired(int32_t last, uint64_t age_us) {
    const uint64_t now = CTimer::getTime();
    // Without this the unsigned subtraction would wrap to a huge time.
    if (now < age_us) return 0;
    const uint64_t before = now - age_us;
    const int32_t base = m_iSndLastDataAck;
    // Both ends count, so base 100 and last 104 make 5 blocks; the buffer's size bounds the walk
    // to blocks it holds.
    const int32_t blocks = std::min(CSeqNo::seqoff(base, last) + 1, m_pSndBuffer->getCurrBufSize());
    int added = 0;
    int32_t run_start = -1;
    const auto flush = [&](int32_t end) {
        // A run_start of -1 means no run is open, which makes a flush harmless at every packet
        // that has not expired.
        if (run_start >= 0) added += std::max(m_pSndLossList->insert(run_start, end), 0);
        run_start = -1;
    };
    for (int32_t offset = 0; offset < blocks; ++offset) {
        const int32_t seq = CSeqNo::incseq(base, offset);
        uint8_t* data = nullptr;
        int32_t msgno = 0;
        int msglen = 0;
        CDeliveryRecord* record = nullptr;
        const bool expired = m_pSndBuffer->readData(&data, offset, msgno, msglen, &record) > 0 && record &&
                             m_RateSampler.isOutstandingSince(*record, before);
        if (expired) {
            if (run_start < 0) run_start = seq;
        } else {
            flush(CSeqNo::decseq(seq));
        }
    }
    // Closes a run that reaches the last block. With no blocks no run is open, and the max just
    // keeps the offset from going negative.
    flush(CSeqNo::incseq(base, std::max(blocks, 1) - 1));
    if (added > 0) m_RateSampler.addLost(static_cast<uint64_t>(added));
    return added;
}

void CUDT::logStats(uint64_t now) {
    (void)now;
    const double interval_us = static_cast<double>(m_ullInterval) / static_cast<double>(m_ullCPUFrequency);
    // This is the rate the pacing interval allows, not a measured one: 1500 bytes every 100
    // microseconds gives 120 Mb/s.
    const double mbps = interval_us > 0 ? (m_iMSS * 8.0) / (interval_us / 1000000.0) / 1000000.0 : 0.0;
    udt_log(512,
            "[RUDP v%d.%03d]s=%u,ps=%u,sbsize=%d,bw=%.3lfMb/s,loss=%d,cwnd=%.1lf,fwnd=%d,scseq=%d,slack=%d,"
            "min_rtt_ms=%u,delivered=%" PRIu64 ",isn=%d,sTotal=%" PRId64 ",rTotal=%" PRId64
            ",sACKTotal=%d,rACKTotal=%d,sNAKTotal=%d,rNAKTotal=%d,lsTotal=%" PRIu64,
            100, 5, static_cast<unsigned>(m_SocketID), static_cast<unsigned>(m_PeerID), getSndDataSize(),
            mbps, m_pSndLossList->getLossLength(), m_dCongestionWindow.load(), m_iFlowWindowSize.load(),
            m_iSndCurrSeqNo.load(), m_iSndLastAck.load(), static_cast<unsigned>(m_pCC->getMinRTT() / 1000),
            m_RateSampler.getDelivered(), m_iISN.load(), m_llSentTotal.load(), m_llRecvTotal.load(),
            m_iSentACKTotal.load(), m_iRecvACKTotal.load(), m_iSentNAKTotal.load(), m_iRecvNAKTotal.load(),
            m_RateSampler.getLost());
}

// Runs one pass over the timers: pacing is refreshed first, then come statistics, ACKs, BBR's own
// timeout and the general expiry. The early return also guards the uses of m_pCC below, including
// the one in logStats.
void CUDT::checkTimers() {
    if (!m_bBuffersMade || !m_pCC) return;
    CCUpdate();

    uint64_t now = CTimer::rdtsc();
    // A relaxed load is enough to skip the formatting work, because udt_log loads the hook again
    // before calling it.
    if (udt_log_hook.load(std::memory_order_relaxed) != nullptr && now > m_ullNextStatTime) {
        logStats(now);
        m_ullNextStatTime += kStatIntervalUs * m_ullCPUFrequency;
        // After a long gap the schedule restarts from now, so missed intervals do not each produce
        // a line.
        if (m_ullNextStatTime < now) m_ullNextStatTime = now + kStatIntervalUs * m_ullCPUFrequency;
    }

    const int32_t ack_interval = m_pCC->getACKInterval();
    // The request is cleared before the ACK goes out, so one raised during sendAck is not wiped
    // here.
    const bool asked = m_bAckRequested.exchange(false);
    if (asked || now >= m_ullNextACKTime || (ack_interval > 0 && m_iPktCount >= ack_interval)) {
        sendAck(false);
        now = CTimer::rdtsc();
        const int32_t period = m_pCC->getACKPeriod();
        m_ullNextACKTime =
            now + (period > 0 ? static_cast<uint64_t>(period) * m_ullCPUFrequency : m_ullACKInt);
        m_iPktCount = 0;
        m_iLightACKCount = 1;
    } else if (m_iPktCount >= kLightAckPackets * m_iLightACKCount) {
        sendAck(true);
        // m_iPktCount is not reset in this branch, so the multiplier moves the threshold on: 64
        // packets, then 128, until a full ACK sets both back.
        ++m_iLightACKCount;
    }

    const bool bbr = m_pCC->getType() == 2;
    // In 64 bits, whatever the estimates hold.
    const uint64_t spread_us =
        static_cast<uint64_t>(std::max<int64_t>(int64_t{m_iRTT.load()} + 4 * int64_t{m_iRTTVar.load()}, 0));
    const uint64_t rto_us = spread_us + m_ullSYNIntUs;
    // The n-th expiry waits n round trips and their spread, plus one SYN interval, or n minimum intervals.
    const auto expiry = [&](uint64_t base, int count) {
        // A count below 1 waits as the first expiry does. With a spread of 140,000 microseconds, a
        // SYN interval of 10,000 and a count of 2, the wait is 290,000 microseconds, unless two
        // minimum intervals are longer.
        const uint64_t n = static_cast<uint64_t>(std::max(count, 1));
        return base + std::max((n * spread_us + m_ullSYNIntUs) * m_ullCPUFrequency, n * m_ullMinExpInt);
    };
    // Nothing is in flight when the next sequence number to send is the one the peer has
    // acknowledged up to.
    const bool in_flight = CSeqNo::incseq(m_iSndCurrSeqNo) != m_iSndLastAck;

    if (bbr && now > expiry(m_ullEXP2Time, m_iEXP2Count)) {
        if (getSndDataSize() > 0) {
            // Under BBR only packets outstanding for at least rto_us are queued again, and only if
            // the loss list has nothing left to resend.
            if (in_flight && m_pSndLossList->getLossLength() == 0) requeueExpired(m_iSndCurrSeqNo, rto_us);
            m_pCC->onTimeout();
            CCUpdate();
            schedule(true);
        }
        ++m_iEXP2Count;
        m_ullEXP2Time = now;
    }

    if (now > expiry(m_ullLastRspAckTime, m_iEXPCount)) {
        if (m_iEXPCount > kDeadExpiries && now - m_ullLastRspTime > kPeerDeadUs * m_ullCPUFrequency) {
            // The state is set before the wake-ups below, so that a thread they release finds the
            // connection broken.
            m_bClosing = true;
            m_bBroken = true;
            m_iBrokenCounter = 30;
            schedule(true);
            releaseSynch();
            CTimer::triggerEvent();
            return;
        }
        if (getSndDataSize() == 0) {
            sendCtrl(CPacket::kKeepAlive);
        } else {
            // Without BBR the whole unacknowledged range is queued again, whatever the age of its
            // packets.
            if (!bbr && in_flight && m_pSndLossList->getLossLength() == 0)
                m_pSndLossList->insert(m_iSndLastAck, m_iSndCurrSeqNo);
            m_pCC->onTimeout();
            CCUpdate();
            schedule(true);
        }
        ++m_iEXPCount;
        // Both times restart here, so the next expiry, and the silence compared with kPeerDeadUs,
        // count from this one unless they are moved on meanwhile.
        m_ullLastRspAckTime = now;
        m_ullLastRspTime = now;
    }
}

}  // namespace VYX_UDT
