// Control packets: building ACKs, NAKs and handshake answers, and handling every control type.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "udt/core.h"
#include "udt/queue.h"
#include "udt/seqno.h"
#include "udt/timer.h"

namespace VYX_UDT {

namespace {

// An ACK2 answers at most one ACK in this many microseconds, and the repeated one at once.
constexpr uint64_t kAck2IntervalUs = 10'000;
constexpr int kRateInfoWords = CPacket::kRateInfoSize / 4;
// The longest round trip a sample may give, microseconds; a longer one counts as this. A second is
// beyond any path the kit is meant for (a geostationary hop takes 600 ms), and the retransmission
// timers are spaced by the estimate: a peer's word of minutes, or an ACK2 held back as long, would have
// a silent peer noticed only after hours.
constexpr int64_t kMaxRTTSampleUs = 1'000'000;

int32_t bounded_rtt(int64_t sample) {
    return static_cast<int32_t>(std::clamp<int64_t>(sample, 0, kMaxRTTSampleUs));
}

bool is_bbr(const CCC* cc) {
    return cc != nullptr && cc->getType() == 2;
}

}  // namespace

int CUDT::packRateInfo(std::span<uint32_t> buf, uint64_t received, uint64_t elapsed, int32_t largest,
                       int32_t losses) {
    if (buf.size() < kRateInfoWords) return 0;
    buf[0] = static_cast<uint32_t>(received >> 32);
    buf[1] = static_cast<uint32_t>(received);
    buf[2] = static_cast<uint32_t>(elapsed >> 32);
    buf[3] = static_cast<uint32_t>(elapsed);
    buf[4] = static_cast<uint32_t>(largest);
    buf[5] = static_cast<uint32_t>(losses);
    return kRateInfoWords;
}

int CUDT::unpackRateInfo(std::span<const uint32_t> buf, uint64_t& received, uint64_t& elapsed,
                         int32_t& largest, int32_t& losses) {
    if (buf.size() < kRateInfoWords) return 0;
    received = uint64_t{buf[0]} << 32 | buf[1];
    elapsed = uint64_t{buf[2]} << 32 | buf[3];
    largest = static_cast<int32_t>(buf[4]);
    losses = static_cast<int32_t>(buf[5]);
    return kRateInfoWords;
}

int32_t CUDT::getFlightSpan() const {
    return std::max(CSeqNo::seqoff(m_iSndLastAck, m_iSndCurrSeqNo) + 1, 0);
}

void CUDT::updateRTT(int32_t rtt) {
    // In 64 bits, so that no sample can overflow the weighted sums.
    const int64_t old = m_iRTT;
    const int64_t sample = rtt;
    m_iRTTVar = static_cast<int32_t>((int64_t{m_iRTTVar.load()} * 3 + std::abs(sample - old)) >> 2);
    m_iRTT = static_cast<int32_t>((old * 7 + sample) >> 3);
}

void CUDT::breakConnection(int counter) {
    m_bBroken = true;
    m_iBrokenCounter = counter;
    releaseSynch();
    CTimer::triggerEvent();
}

void CUDT::sendAckCtrl(int type, int32_t lparam, const uint32_t* words, int count) {
    CPacket packet;
    std::array<uint32_t, 12> payload{};
    std::copy(words, words + count, payload.begin());
    packet.pack(type, &lparam, payload.data(), count * 4);
    packet.m_iTimeStamp = 0;
    packet.m_iID = m_PeerID;
    tagPacket(packet);
    sendPkt(packet);
}

void CUDT::sendCtrl(int pkttype, const void* lparam, void* rparam, int size) {
    CPacket packet;
    packet.m_iTimeStamp = 0;
    switch (pkttype) {
        case CPacket::kHandShake:
            packet.pack(pkttype, nullptr, rparam, CHandShake::m_iContentSize);
            break;
        case CPacket::kAck:
            sendAck(size == CPacket::kLightAckSize);
            return;
        case CPacket::kNak:
            packet.pack(pkttype, nullptr, rparam, size * 4);
            ++m_iSentNAKTotal;
            break;
        default: {
            int32_t word = lparam ? *static_cast<const int32_t*>(lparam) : 0;
            packet.pack(pkttype, &word, rparam, size);
            break;
        }
    }
    packet.m_iTimeStamp = 0;
    packet.m_iID = m_PeerID;
    tagPacket(packet);
    sendPkt(packet);
}

int32_t CUDT::ackCandidate() const {
    return m_pRcvLossList->getLossLength() == 0 ? CSeqNo::incseq(m_iRcvCurrSeqNo)
                                                : m_pRcvLossList->getFirstLostSeq();
}

bool CUDT::widensWindow(int32_t room) const {
    // Below half the buffer the sender may be stopped, and doubling keeps a reader that frees one
    // packet at a time from costing an ACK each.
    const int32_t told = m_iLastAdvertisedRoom;
    return told < m_iRcvBufSize / 2 && room >= 2 * told && room > told;
}

void CUDT::sendAck(bool light) {
    const int32_t ack = ackCandidate();
    // A reader that freed room behind a small window: the sender learns of it only from an ACK, and
    // would otherwise sit out its retransmission time-out. Sent at once, even to a sender that has not
    // confirmed the last ACK yet.
    const bool window_update =
        !light && ack == m_iRcvLastAck && widensWindow(std::max(m_pRcvBuffer->getAvailBufSize(), 2));
    if (ack == m_iRcvLastAckAck && !window_update) return;

    if (light) {
        const uint32_t word = static_cast<uint32_t>(ack);
        sendAckCtrl(CPacket::kAck, 0, &word, 1);
        return;
    }

    const uint64_t now = CTimer::rdtsc();
    if (CSeqNo::seqcmp(ack, m_iRcvLastAck) > 0) {
        m_pRcvBuffer->ackData(CSeqNo::seqoff(m_iRcvLastAck, ack));
        m_iRcvLastAck = ack;
        CTimer::triggerEvent();
        m_RecvDataCond.set();
    } else if (ack == m_iRcvLastAck) {
        const uint64_t wait =
            static_cast<uint64_t>(int64_t{m_iRTT.load()} + 4 * int64_t{m_iRTTVar.load()}) * m_ullCPUFrequency;
        if (!window_update && now - m_ullLastAckTime < wait) return;
    } else {
        return;
    }

    if (CSeqNo::seqcmp(m_iRcvLastAck, m_iRcvLastAckAck) <= 0 && !window_update) return;

    m_iAckSeqNo = m_iAckSeqNo == CSeqNo::m_iMaxSeqNo ? 0 : m_iAckSeqNo + 1;
    // Taken once the packets acknowledged above belong to the reader: counted free, they would let the
    // sender overrun the buffer, and lose what it sends to the retransmission time-out.
    const int32_t room = std::max(m_pRcvBuffer->getAvailBufSize(), 2);
    std::array<uint32_t, 12> words{};
    words[0] = static_cast<uint32_t>(m_iRcvLastAck);
    words[2] = static_cast<uint32_t>(m_iRTTVar.load());
    words[3] = static_cast<uint32_t>(room);
    int count = 4;
    if (is_bbr(m_pCC.get())) {
        words[1] = static_cast<uint32_t>(m_iLastRTTSample);
        packRateInfo(std::span(words).subspan(6), static_cast<uint64_t>(m_llRecvTotal.load()),
                     CTimer::getTime() - m_StartTime, m_iRcvCurrSeqNo, 0);
        count = CPacket::kBBRAckSize / 4;
        m_ullLastAckTime = now;
    } else {
        words[1] = static_cast<uint32_t>(m_iRTT.load());
        if (now - m_ullLastAckTime > m_ullSYNInt) {
            words[4] = static_cast<uint32_t>(m_pRcvTimeWindow->getPktRcvSpeed());
            words[5] = static_cast<uint32_t>(m_pRcvTimeWindow->getBandwidth());
            count = CPacket::kAckWithRatesSize / 4;
            m_ullLastAckTime = now;
        }
    }
    sendAckCtrl(CPacket::kAck, m_iAckSeqNo, words.data(), count);
    m_iLastAdvertisedRoom = room;
    m_pACKWindow->store(m_iAckSeqNo, m_iRcvLastAck);
    ++m_iSentACKTotal;
}

void CUDT::processCtrl(CPacket& ctrlpkt) {
    if (!m_bBuffersMade || !m_pCC) return;
    const bool bbr = is_bbr(m_pCC.get());
    if (!ctrlpkt.isCtrlComplete(bbr)) return;

    const uint64_t now = CTimer::rdtsc();
    m_ullLastRspTime = now;
    const int type = ctrlpkt.getType();
    const bool about_our_data = type == CPacket::kAck || type == CPacket::kNak;
    if (about_our_data || CSeqNo::incseq(m_iSndCurrSeqNo) == m_iSndLastAck) {
        m_iEXPCount = 1;
        m_ullLastRspAckTime = now;
    }
    if (about_our_data) {
        m_ullEXP2Time = now;
        m_iEXP2Count = 1;
    }

    switch (type) {
        case CPacket::kHandShake:
            processHandshake(ctrlpkt);
            break;
        case CPacket::kKeepAlive:
            break;
        case CPacket::kAck:
            processAck(ctrlpkt);
            break;
        case CPacket::kNak:
            processNak(ctrlpkt);
            break;
        case CPacket::kCongestionWarning:
            m_ullInterval = static_cast<uint64_t>(std::ceil(static_cast<double>(m_ullInterval) * 1.125));
            m_iLastDecSeq = m_iSndCurrSeqNo;
            break;
        case CPacket::kShutdown:
            m_bClosing = true;
            m_bShutdown = true;
            breakConnection(60);
            break;
        case CPacket::kAck2:
            processAck2(ctrlpkt);
            break;
        case CPacket::kMsgDropRequest:
            processDropReq(ctrlpkt);
            break;
        case CPacket::kPeerError:
            m_bPeerHealth = false;
            break;
        case CPacket::kUserDefined:
            m_pCC->processCustomMsg(&ctrlpkt);
            CCUpdate();
            break;
        default:
            break;
    }
}

void CUDT::processHandshake(const CPacket& ctrlpkt) {
    CHandShake req;
    req.deserialize(ctrlpkt.payload());
    if (req.m_iReqType > 0 || (m_bRendezvous && req.m_iReqType != CHandShake::kRendezvousResponse)) {
        // The peer has not seen our answer.
        CHandShake hs;
        hs.m_iVersion = ownVersion();
        hs.m_iISN = m_iISN;
        hs.m_iMSS = m_iMSS;
        hs.m_iFlightFlagSize = m_iFlightFlagSize;
        hs.m_iReqType = m_bRendezvous ? CHandShake::kRendezvousResponse : CHandShake::kResponse;
        hs.m_iID = m_SocketID;
        std::array<uint8_t, CHandShake::m_iContentSize> buf{};
        int size = 0;
        hs.serialize(buf, size);
        sendCtrl(CPacket::kHandShake, nullptr, buf.data(), size);
    }
}

void CUDT::processAck(const CPacket& ctrlpkt) {
    const int32_t ack = static_cast<int32_t>(ctrlpkt.getCtrlWord(0));
    const bool beyond_sent = CSeqNo::seqcmp(ack, CSeqNo::incseq(m_iSndCurrSeqNo)) > 0;

    if (ctrlpkt.getLength() == CPacket::kLightAckSize) {
        if (beyond_sent) {
            breakConnection(0);
            return;
        }
        if (CSeqNo::seqcmp(ack, m_iSndLastAck) >= 0) {
            m_iFlowWindowSize -= CSeqNo::seqoff(m_iSndLastAck, ack);
            m_iSndLastAck = ack;
        }
        return;
    }

    const int32_t ackno = ctrlpkt.getAckSeqNo();
    const uint64_t now_us = CTimer::getTime();
    if (now_us - m_ullSndLastAck2Time > kAck2IntervalUs || ackno == m_iSndLastAck2) {
        sendCtrl(CPacket::kAck2, &ackno);
        m_iSndLastAck2 = ackno;
        m_ullSndLastAck2Time = now_us;
    }

    if (beyond_sent) {
        breakConnection(0);
        return;
    }

    bool widened = false;
    if (CSeqNo::seqcmp(ack, m_iSndLastAck) >= 0) {
        // The loss list is sized for the window the peer offered at connection, which may lie below
        // the ACK's floor of 2.
        const int32_t most = m_iMaxFlowWindow;
        const int32_t window =
            std::clamp(static_cast<int32_t>(ctrlpkt.getCtrlWord(3)), std::min(2, most), most);
        widened = window > m_iFlowWindowSize;
        m_iFlowWindowSize = window;
        m_iSndLastAck = ack;
    }

    const bool bbr = is_bbr(m_pCC.get());
    const int32_t rtt = bounded_rtt(ctrlpkt.getCtrlWord(1));
    // True when the ACK is news. The send thread holds the schedule's lock while it packs, which takes
    // the ACK lock: the schedule is updated only once that is let go.
    const bool acknowledged = [&] {
        CGuard ackguard(m_AckLock);
        const int32_t count = CSeqNo::seqoff(m_iSndLastDataAck, ack);
        if (count <= 0) return false;

        if (!bbr) {
            m_pSndBuffer->ackData(count);
        } else {
            updateRTT(rtt);
            const uint32_t now_s = static_cast<uint32_t>((now_us - m_StartTime) / 1000000);
            if (rtt > 0) {
                if (m_iLastRTTSample == 0) m_RateSampler.resetMinRTT(now_s);
                m_RateSampler.updateMinRTT(now_s, static_cast<uint32_t>(rtt));
                m_iLastRTTSample = rtt;
            }
            std::array<uint32_t, kRateInfoWords> info{};
            for (int i = 0; i < kRateInfoWords; ++i) info[i] = ctrlpkt.getCtrlWord(6 + i);
            uint64_t received = 0;
            uint64_t elapsed = 0;
            int32_t largest = 0;
            int32_t losses = 0;
            unpackRateInfo(info, received, elapsed, largest, losses);
            const bool grew = m_RateSampler.updateDelivered(received, now_us);

            CRateSample sample = m_RateSampler.startSample(static_cast<uint32_t>(getFlightSpan()));
            m_pSndBuffer->ackData(
                count, [&](CDeliveryRecord& record) { m_RateSampler.onPktDelivered(record, sample, false); });
            if (grew) {
                m_RateSampler.genSample(m_RateSampler.getNewlyDelivered(), 0, sample);
                m_RateSampler.setInFlight(static_cast<uint32_t>(getFlightSpan()));
                m_pCC->onACK(ack, &sample);
            }
        }
        m_iSndLastDataAck = ack;
        m_pSndLossList->remove(CSeqNo::decseq(ack));
        return true;
    }();
    if (!acknowledged) {
        // A repeated ACK still tells of room the reader freed.
        if (widened) schedule(false);
        return;
    }
    m_SendBlockCond.set();
    schedule(false);

    if (bbr) {
        CCUpdate();
        ++m_iRecvACKTotal;
        return;
    }

    updateRTT(rtt);
    m_pCC->setRTT(m_iRTT);
    if (ctrlpkt.getLength() > CPacket::kAckSize) {
        const auto speed = static_cast<int32_t>(ctrlpkt.getCtrlWord(4));
        const auto capacity = static_cast<int32_t>(ctrlpkt.getCtrlWord(5));
        if (speed > 0)
            m_iDeliveryRate = static_cast<int32_t>((int64_t{m_iDeliveryRate.load()} * 7 + speed) >> 3);
        if (capacity > 0)
            m_iBandwidth = static_cast<int32_t>((int64_t{m_iBandwidth.load()} * 7 + capacity) >> 3);
        m_pCC->setRcvRate(m_iDeliveryRate);
        m_pCC->setBandwidth(m_iBandwidth);
    }
    m_pCC->onACK(ack, nullptr);
    CCUpdate();
    ++m_iRecvACKTotal;
}

void CUDT::processNak(const CPacket& ctrlpkt) {
    const bool bbr = is_bbr(m_pCC.get());
    const int from = bbr ? kRateInfoWords : 0;
    std::vector<int32_t> losses;
    losses.reserve(static_cast<size_t>(std::max(ctrlpkt.getCtrlWordCount() - from, 0)));
    for (int i = from; i < ctrlpkt.getCtrlWordCount(); ++i)
        losses.push_back(static_cast<int32_t>(ctrlpkt.getCtrlWord(i)));

    const uint64_t now_us = CTimer::getTime();
    bool grew = false;
    int32_t largest = 0;
    int32_t reported = 0;
    CRateSample sample;
    if (!bbr) {
        m_pCC->onLoss(losses, nullptr);
        CCUpdate();
    } else {
        std::array<uint32_t, kRateInfoWords> info{};
        for (int i = 0; i < kRateInfoWords; ++i) info[i] = ctrlpkt.getCtrlWord(i);
        uint64_t received = 0;
        uint64_t elapsed = 0;
        unpackRateInfo(info, received, elapsed, largest, reported);
        grew = m_RateSampler.updateDelivered(received, now_us);
        sample = m_RateSampler.startSample(static_cast<uint32_t>(getFlightSpan()));
    }

    const auto mark = [&](int32_t after, int32_t upto) {
        // The packets from `after` up to but not including `upto` were received.
        const int32_t b1 = CSeqNo::seqoff(m_iSndLastDataAck, after);
        const int32_t b2 = CSeqNo::seqoff(m_iSndLastDataAck, upto);
        if (b1 >= 1 && b1 <= b2)
            m_pSndBuffer->markDelivered(b1 + 1, b2, [&](CDeliveryRecord& record) {
                m_RateSampler.onPktDelivered(record, sample, true);
            });
    };

    CLossReport report(ctrlpkt, from);
    int32_t first = 0;
    int32_t last = 0;
    bool handled_any = false;
    int32_t prev_last = 0;
    int64_t loss_total = 0;
    while (report.next(first, last)) {
        if (CSeqNo::seqcmp(first, last) > 0 || CSeqNo::seqcmp(last, m_iSndCurrSeqNo) > 0) {
            breakConnection(0);
            return;
        }
        if (CSeqNo::seqcmp(last, m_iSndLastAck) < 0) continue;  // acknowledged already
        const int32_t start = CSeqNo::seqcmp(first, m_iSndLastAck) >= 0 ? first : m_iSndLastAck.load();
        const int inserted = m_pSndLossList->insert(start, last);
        if (bbr) {
            if (handled_any) mark(CSeqNo::incseq(prev_last), first);
            m_RateSampler.addLost(static_cast<uint64_t>(std::max(inserted, 0)));
            loss_total += CSeqNo::seqlen(first, last);
        }
        handled_any = true;
        prev_last = last;
    }

    if (bbr) {
        // The largest received is bounded by what was sent before the blocks are walked.
        if (CSeqNo::seqcmp(largest, m_iSndCurrSeqNo) > 0) largest = m_iSndCurrSeqNo;
        if (handled_any && loss_total == reported && CSeqNo::seqcmp(largest, m_iSndLastDataAck) > 0)
            mark(CSeqNo::incseq(prev_last), CSeqNo::incseq(largest));
        if (m_RateSampler.getNewlyDelivered() != 0 && grew) {
            m_RateSampler.genSample(m_RateSampler.getNewlyDelivered(), 1, sample);
            m_RateSampler.setInFlight(static_cast<uint32_t>(getFlightSpan()));
            m_pCC->onLoss(losses, &sample);
            CCUpdate();
        }
    }

    schedule(true);
    ++m_iRecvNAKTotal;
}

void CUDT::processAck2(const CPacket& ctrlpkt) {
    int32_t ack = 0;
    const int measured = m_pACKWindow->acknowledge(ctrlpkt.getAckSeqNo(), ack);
    if (measured <= 0) return;
    const int32_t rtt = bounded_rtt(measured);
    updateRTT(rtt);
    m_iLastRTTSample = rtt;
    m_pCC->setRTT(m_iRTT);
    if (CSeqNo::seqcmp(ack, m_iRcvLastAckAck) > 0) m_iRcvLastAckAck = ack;
}

void CUDT::processDropReq(const CPacket& ctrlpkt) {
    const auto first = static_cast<int32_t>(ctrlpkt.getCtrlWord(0));
    const auto last = static_cast<int32_t>(ctrlpkt.getCtrlWord(1));
    // Only a range within the receive window can name packets the peer sent us.
    if (first < 0 || last < 0 || CSeqNo::seqcmp(first, last) > 0) return;
    if (CSeqNo::seqoff(m_iRcvLastAck, last) >= m_iRcvBufSize) return;

    if (m_iSockType == 1) {
        // A stream cannot skip bytes: dropping a packet it has not received would leave a hole that
        // the reader would read past. Our streams never drop, so a loss anywhere up to the range's end
        // is reason enough.
        const int32_t first_lost = m_pRcvLossList->getFirstLostSeq();
        if (CSeqNo::seqcmp(last, m_iRcvCurrSeqNo) > 0 ||
            (first_lost >= 0 && CSeqNo::seqcmp(first_lost, last) <= 0)) {
            breakConnection(0);
            return;
        }
    }

    m_pRcvBuffer->dropMsg(ctrlpkt.getMsgSeq());
    m_pRcvLossList->remove(first, last);
    if (CSeqNo::seqcmp(first, CSeqNo::incseq(m_iRcvCurrSeqNo)) <= 0 &&
        CSeqNo::seqcmp(last, m_iRcvCurrSeqNo) > 0)
        m_iRcvCurrSeqNo = last;
}

}  // namespace VYX_UDT
