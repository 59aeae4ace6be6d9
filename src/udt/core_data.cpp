// The data path: the application's stream sends and reads, the packets the send thread asks for, and
// the data packets the receive thread hands over.
#include <algorithm>
#include <cstring>
#include <vector>

#include "udt/core.h"
#include "udt/queue.h"
#include "udt/seqno.h"
#include "udt/timer.h"
#include "udt/unit.h"

namespace VYX_UDT {

namespace {

// A blocked call looks at the connection's flags at least this often, whatever wakes it.
constexpr int64_t kWaitSliceMs = 100;

void report(CUDTException* holder, int major, int minor, int err) {
    if (holder == nullptr) throw CUDTException(major, minor, err);
    holder->setError(major, minor, err);
}

// Waits on `event` until `done` holds, for ever when `timeout_ms` is negative.
template <class Done>
void wait_until(CEvent& event, int timeout_ms, Done&& done) {
    const uint64_t deadline = CTimer::getTime() + static_cast<uint64_t>(std::max(timeout_ms, 0)) * 1000;
    while (!done()) {
        if (timeout_ms < 0) {
            event.wait(kWaitSliceMs);
            continue;
        }
        const uint64_t now = CTimer::getTime();
        if (now >= deadline) return;
        event.waitUs(static_cast<int64_t>(std::min<uint64_t>(deadline - now, kWaitSliceMs * 1000)));
    }
}

}  // namespace

int CUDT::getCwnd() const {
    const int32_t flow = m_iFlowWindowSize;
    const double congestion = m_dCongestionWindow;
    // The controller's window may exceed what an int holds (or not be a number): only a smaller one is
    // truncated.
    if (!(congestion < flow)) return flow;
    return static_cast<int32_t>(std::max(congestion, static_cast<double>(INT32_MIN)));
}

void CUDT::waitForSendSpace(CUDTException* holder) {
    wait_until(m_SendBlockCond, m_iSndTimeOut, [&] {
        return m_bBroken || !m_bConnected || m_bClosing || !m_bPeerHealth ||
               m_pSndBuffer->getCurrBufSize() < m_iSndBufSize;
    });
    if (m_bBroken || m_bClosing) {
        report(holder, 2, 1, 0);
    } else if (!m_bConnected) {
        report(holder, 2, 2, 0);
    } else if (!m_bPeerHealth) {
        m_bPeerHealth = true;
        report(holder, 7, 0, -1);
    }
}

int CUDT::sendStream(int len, CUDTException* holder, const std::function<void(int size)>& append) {
    if (m_iSockType == 2) throw CUDTException(5, 10, 0);
    if (m_bBroken || m_bClosing) throw CUDTException(2, 1, 0);
    if (!m_bConnected || !m_bBuffersMade) throw CUDTException(2, 2, 0);
    if (len <= 0) return 0;

    CGuard sendguard(m_SendLock);
    if (m_pSndBuffer->getCurrBufSize() == 0) {
        // An idle connection does not count as silent.
        const uint64_t now = CTimer::rdtsc();
        m_ullLastRspTime = now;
        m_ullLastRspAckTime = now;
    }

    if (m_pSndBuffer->getCurrBufSize() >= m_iSndBufSize) {
        if (!m_bSynSending) throw CUDTException(6, 1, 0);
        waitForSendSpace(holder);
        if (holder && holder->hasError()) return -1;
    }
    if (m_pSndBuffer->getCurrBufSize() >= m_iSndBufSize) {
        if (m_iSndTimeOut >= 0) throw CUDTException(6, 3, 0);
        return 0;
    }

    // In 64 bits: a send buffer of many packets holds more bytes than an int counts.
    const int64_t room = int64_t{m_iSndBufSize - m_pSndBuffer->getCurrBufSize()} * m_iPayloadSize;
    const int size = static_cast<int>(std::min<int64_t>(len, room));
    if (m_pSndBuffer->getCurrBufSize() == 0)
        m_RateSampler.checkAppLimited(static_cast<uint32_t>(getFlightSpan()), getCwnd(),
                                      m_pSndLossList->getLossLength() == 0);

    append(size);
    if (holder && holder->hasError()) return -1;

    schedule(false);
    return size;
}

int CUDT::send(const uint8_t* data, int len, CUDTException* holder) {
    return sendStream(len, holder, [&](int size) {
        m_pSndBuffer->addBuffer(std::span(data, static_cast<size_t>(size)), holder);
    });
}

int CUDT::sendv(const udt_iovec* pieces, int count, CUDTException* holder) {
    if (count < 0 || (count > 0 && pieces == nullptr)) throw CUDTException(5, 3, 0);
    std::vector<std::span<const uint8_t>> spans;
    spans.reserve(static_cast<size_t>(count));
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (pieces[i].iov_len < 0 || (pieces[i].iov_len > 0 && pieces[i].iov_base == nullptr))
            throw CUDTException(5, 3, 0);
        spans.emplace_back(static_cast<const uint8_t*>(pieces[i].iov_base),
                           static_cast<size_t>(pieces[i].iov_len));
        total += pieces[i].iov_len;
    }
    const int len = static_cast<int>(std::min<int64_t>(total, INT32_MAX));
    return sendStream(len, holder, [&](int size) { m_pSndBuffer->addBufferVec(spans, size, holder); });
}

int CUDT::recv(uint8_t* data, int len) {
    if (m_iSockType == 2) throw CUDTException(5, 10, 0);
    if (!m_bConnected || !m_bBuffersMade) throw CUDTException(2, 2, 0);
    if ((m_bBroken || m_bClosing) && m_pRcvBuffer->getRcvDataSize() <= 0) throw CUDTException(2, 1, 0);
    if (len <= 0) return 0;

    CGuard recvguard(m_RecvLock);
    if (m_pRcvBuffer->getRcvDataSize() <= 0) {
        if (!m_bSynRecving) throw CUDTException(6, 2, 0);
        wait_until(m_RecvDataCond, m_iRcvTimeOut, [&] {
            return m_bBroken || !m_bConnected || m_bClosing || m_pRcvBuffer->getRcvDataSize() > 0;
        });
    }
    if (!m_bConnected) throw CUDTException(2, 2, 0);
    if ((m_bBroken || m_bClosing) && m_pRcvBuffer->getRcvDataSize() <= 0) throw CUDTException(2, 1, 0);

    const int res = m_pRcvBuffer->readBuffer(std::span(data, static_cast<size_t>(len)));
    if (res > 0 && widensWindow(std::max(m_pRcvBuffer->getAvailBufSize(), 2)) &&
        !m_bAckRequested.exchange(true) && m_pRcvQueue)
        m_pRcvQueue->requestAck(m_SocketID);
    if (res <= 0 && m_iRcvTimeOut >= 0) throw CUDTException(6, 3, 0);
    return res;
}

int CUDT::packData(CPacket& packet, uint64_t& ts) {
    ts = 0;
    if (!m_bBuffersMade || !m_pCC) return 0;
    // The caller's room for the payload, which must hold any this connection sends.
    uint8_t* const room = packet.m_pcData;
    if (room == nullptr || packet.getLength() < m_iPayloadSize) return 0;
    const uint64_t entry = CTimer::rdtsc();
    if (m_ullTargetTime != 0 && entry > m_ullTargetTime) m_ullTimeDiff += entry - m_ullTargetTime;

    const bool bbr = m_pCC->getType() == 2;
    bool probe = false;
    int payload = 0;
    int32_t msgno = 0;
    const uint64_t now_us = CTimer::getTime();
    {
        // Under the ACK lock, which the release of acknowledged blocks takes, the block's payload is
        // copied and its delivery record stamped: once the lock is let go an ACK may release the block
        // and the application fill it again, or the connection close, before the packet is sent.
        CGuard ackguard(m_AckLock);
        uint8_t* data = nullptr;
        CDeliveryRecord* record = nullptr;

        // Numbers acknowledged since they were listed are skipped.
        int32_t lost = -1;
        int32_t offset = -1;
        while ((lost = m_pSndLossList->getLostSeq()) >= 0) {
            offset = CSeqNo::seqoff(m_iSndLastDataAck, lost);
            if (offset >= 0) break;
        }
        if (lost >= 0) {
            int msglen = 1;
            payload = m_pSndBuffer->readData(&data, offset, msgno, msglen, &record);
            if (payload == -1) {
                const int32_t last = CSeqNo::incseq(lost, std::max(msglen, 1) - 1);
                uint32_t range[2] = {static_cast<uint32_t>(lost), static_cast<uint32_t>(last)};
                sendCtrl(CPacket::kMsgDropRequest, &msgno, range, 8);
                m_pSndLossList->remove(last);
                if (CSeqNo::seqcmp(m_iSndCurrSeqNo, CSeqNo::incseq(last)) < 0) m_iSndCurrSeqNo = last;
                return 0;
            }
            if (payload == 0) return 0;
            packet.m_iSeqNo = lost;
        } else {
            const int32_t next = CSeqNo::incseq(m_iSndCurrSeqNo);
            if (CSeqNo::seqlen(m_iSndLastAck, next) > getCwnd() ||
                (payload = m_pSndBuffer->readData(&data, msgno, &record)) <= 0) {
                m_ullTargetTime = 0;
                m_ullTimeDiff = 0;
                return 0;
            }
            m_iSndCurrSeqNo = next;
            m_pCC->setSndCurrSeqNo(next);
            packet.m_iSeqNo = next;
            probe = !bbr && (next & 0xF) == 0;
        }

        std::memcpy(room, data, static_cast<size_t>(payload));
        if (bbr && record != nullptr) {
            const int32_t in_flight = CSeqNo::seqlen(m_iSndLastAck, CSeqNo::incseq(m_iSndCurrSeqNo)) - 1;
            m_RateSampler.onPktSent(static_cast<uint32_t>(std::max(in_flight, 0)), *record, now_us);
        }
    }

    packet.setLength(payload);
    packet.m_iMsgNo = msgno;
    packet.m_iTimeStamp = static_cast<int32_t>(now_us - m_StartTime);
    packet.m_iID = m_PeerID;
    tagPacket(packet);

    m_pCC->onPktSent(&packet);
    ++m_llSentTotal;

    const uint64_t interval = m_ullInterval;
    if (probe) {
        ts = entry;  // the pair's second packet follows at once
    } else if (m_ullTimeDiff < interval) {
        ts = entry + interval - m_ullTimeDiff;
        m_ullTimeDiff = 0;
    } else {
        ts = entry;
        m_ullTimeDiff -= interval;
    }
    m_ullTargetTime = ts;
    return payload;
}

int CUDT::processData(CUnit* unit) {
    if (!m_bBuffersMade || !m_pCC) return -1;
    CPacket& packet = unit->m_Packet;
    const uint64_t now = CTimer::rdtsc();
    m_ullLastRspTime = now;
    if (CSeqNo::incseq(m_iSndCurrSeqNo) == m_iSndLastAck) {
        // Nothing of ours is in flight, so there is nothing to retransmit.
        m_iEXPCount = 1;
        m_ullLastRspAckTime = now;
        m_ullEXP2Time = now;
        m_iEXP2Count = 1;
    }

    const bool bbr = m_pCC->getType() == 2;
    m_pCC->onPktReceived(&packet);
    ++m_iPktCount;

    const int32_t seq = packet.m_iSeqNo;
    if (!bbr) {
        m_pRcvTimeWindow->onPktArrival();
        // A pair left the sender back to back, and its spacing tells the link's capacity only when it
        // arrives so: each packet the next one expected, the second right after the first. A duplicate,
        // a retransmission filling a hole, or a packet that overtook others measures reordering or
        // pacing instead, by orders of magnitude, and enough of them hide the link from the median.
        if (seq != CSeqNo::incseq(m_iRcvCurrSeqNo)) {
            m_pRcvTimeWindow->cancelProbe();
        } else if ((seq & 0xF) == 0) {
            m_pRcvTimeWindow->probe1Arrival();
        } else if ((seq & 0xF) == 1) {
            m_pRcvTimeWindow->probe2Arrival();
        }
    }
    ++m_llRecvTotal;

    const int32_t offset = CSeqNo::seqoff(m_iRcvLastAck, seq);
    // Beyond the buffer's room, or beyond what the loss list can hold (its size, counted from the last
    // ACK, at or before its first entry): a gap there could not be listed, and the ACK would pass it.
    // The peer sends such a packet again.
    if (offset < 0 || offset >= m_pRcvBuffer->getAvailBufSize() || offset >= m_iFlightFlagSize) return -1;
    if (m_pRcvBuffer->addData(unit, offset) < 0) return -1;

    const int32_t expected = CSeqNo::incseq(m_iRcvCurrSeqNo);
    if (CSeqNo::seqcmp(seq, expected) > 0) {
        const int32_t last_lost = CSeqNo::decseq(seq);
        m_pRcvLossList->insert(expected, last_lost);
        if (!bbr) {
            uint32_t words[2];
            int count = 1;
            if (expected == last_lost) {
                words[0] = static_cast<uint32_t>(expected);
            } else {
                words[0] = static_cast<uint32_t>(expected) | 0x80000000u;
                words[1] = static_cast<uint32_t>(last_lost);
                count = 2;
            }
            sendCtrl(CPacket::kNak, nullptr, words, count);
        }
    }

    // The end of what the application sent in one call: acknowledge it now, so that the reader does
    // not wait for the next packet or the idle pass to see it.
    if (packet.getLength() < m_iPayloadSize || (packet.getMsgBoundary() & 1) != 0) m_ullNextACKTime = now;

    if (CSeqNo::seqcmp(seq, m_iRcvCurrSeqNo) > 0) {
        m_iRcvCurrSeqNo = seq;
    } else {
        m_pRcvLossList->remove(seq);
    }

    if (bbr) {
        const uint64_t now_us = CTimer::getTime();
        if (m_pRcvLossList->getLossLength() > 0 && now_us > m_ullNextBBRNakTime) sendBBRNak(now_us);
    }
    return 0;
}

void CUDT::sendBBRNak(uint64_t now_us) {
    const int capacity = std::max(m_iPayloadSize / 4, CPacket::kRateInfoSize / 4 + 2);
    if (!m_pcNakBuf) m_pcNakBuf = std::make_unique<uint32_t[]>(static_cast<size_t>(capacity));
    const std::span<uint32_t> buf(m_pcNakBuf.get(), static_cast<size_t>(capacity));
    const int head = packRateInfo(buf, static_cast<uint64_t>(m_llRecvTotal.load()), now_us - m_StartTime,
                                  m_iRcvCurrSeqNo, m_pRcvLossList->getLossLength());
    int len = 0;
    const int limit = capacity - head;
    m_pRcvLossList->getLossArray(
        std::span(reinterpret_cast<int32_t*>(buf.data() + head), static_cast<size_t>(limit)), len, limit);
    sendCtrl(CPacket::kNak, nullptr, buf.data(), head + len);
    m_ullNextBBRNakTime = now_us + 1000;
}

}  // namespace VYX_UDT
