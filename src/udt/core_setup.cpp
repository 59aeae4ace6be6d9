// Connection set-up: the caller, the rendezvous peer, the listener with its SYN cookies, the accepted
// side, and close.
#include <mbedtls/md.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/random.h"
#include "platform/thread.h"
#include "udt/api.h"
#include "udt/bbr.h"
#include "udt/cache.h"
#include "udt/core.h"
#include "udt/hooks.h"
#include "udt/ip_address.h"
#include "udt/queue.h"
#include "udt/seqno.h"
#include "udt/timer.h"

namespace VYX_UDT {

namespace {

// How long a connect waits for its answer; rendezvous peers may start far apart.
constexpr uint64_t kConnectTTLUs = 3'000'000;
constexpr uint64_t kRendezvousTTLUs = 30'000'000;
// A request not answered within this is sent again.
constexpr uint64_t kRequestIntervalUs = 250'000;
constexpr uint64_t kMinuteUs = 60'000'000;

}  // namespace

void CMD5::compute(const char* input, unsigned char result[16]) {
    const mbedtls_md_info_t* md5 = mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
    if (md5 == nullptr ||
        mbedtls_md(md5, reinterpret_cast<const unsigned char*>(input), std::strlen(input), result) != 0) {
        std::memset(result, 0, 16);
    }
}

int32_t CUDT::ownVersion() const {
    return CHandShake::m_iBaseVersion | (udt_use_bbr ? CHandShake::m_iBBRFlag : 0);
}

void CUDT::sendHandshake(const CHandShake& hs, int32_t dest, const CPacket* request) {
    std::array<uint8_t, CHandShake::m_iContentSize> buf{};
    int size = 0;
    hs.serialize(buf, size);
    CPacket packet;
    packet.pack(CPacket::kHandShake, nullptr, buf.data(), size);
    packet.m_iTimeStamp = 0;
    packet.m_iID = dest;
    if (request != nullptr && request->isTagged()) packet.setTag(request->getTag());
    tagPacket(packet);
    sendPkt(packet);
}

void CUDT::listen() {
    CGuard cg(m_ConnectionLock);
    if (!m_bOpened) throw CUDTException(5, 0, 0);
    if (m_bConnecting || m_bConnected) throw CUDTException(5, 2, 0);
    if (m_bListening) return;
    if (m_pRcvQueue == nullptr || m_pRcvQueue->setListener(this) < 0) throw CUDTException(5, 11, 0);
    m_bListening = true;
}

void CUDT::prepareConnection(int32_t isn) {
    m_iISN = isn;
    m_iLastDecSeq = CSeqNo::decseq(isn);
    m_iSndLastAck = isn;
    m_iSndLastDataAck = isn;
    m_iSndLastAck2 = isn;
    m_iSndCurrSeqNo = CSeqNo::decseq(isn);
    m_ullSndLastAck2Time = CTimer::getTime();
}

void CUDT::connect(const vyx::vyx_sock_addr_t& peer) {
    bool done = false;
    {
        CGuard cg(m_ConnectionLock);
        if (!m_bOpened) throw CUDTException(5, 0, 0);
        if (m_bListening || m_bConnecting || m_bConnected) throw CUDTException(5, 2, 0);

        m_pPeerAddr = std::make_unique<vyx::vyx_sock_addr_t>(peer);
        m_iConnectFailure = 0;

        uint64_t ttl = m_bRendezvous ? kRendezvousTTLUs : kConnectTTLUs;
        if (!m_bSynRecving) ttl *= 2;
        ttl += CTimer::getTime();

        // The ISN differs from connection to connection; it is no secret.
        const uint64_t now = CTimer::getTime();
        const int rnd = vyx::vyx_rand_seeded(static_cast<uint32_t>(now));
        const udt_isn_hook_t chosen = udt_isn_hook.load(std::memory_order_acquire);
        const auto isn = chosen ? chosen() : static_cast<int32_t>(rnd / 32767.0 * 2147483647.0);
        {
            CGuard hl(m_HandshakeLock);
            m_ConnReq = CHandShake{};
            m_ConnReq.m_iVersion = ownVersion();
            m_ConnReq.m_iType = m_iSockType;
            m_ConnReq.m_iMSS = m_iMSS;
            m_ConnReq.m_iFlightFlagSize = std::min(m_iRcvBufSize, m_iFlightFlagSize);
            m_ConnReq.m_iReqType = m_bRendezvous ? CHandShake::kRendezvousRequest : CHandShake::kRequest;
            m_ConnReq.m_iID = m_SocketID;
            m_ConnReq.m_iISN = isn;
            CIPAddress::ntop(peer, m_ConnReq.m_piPeerIP, m_iIPversion);
            m_ConnRes = CHandShake{};
        }
        prepareConnection(isn);

        if (m_pRcvQueue) m_pRcvQueue->registerConnector(m_SocketID, this, m_iIPversion, peer, ttl);

        // Before the request leaves: the receive thread may hold the answer before the send returns.
        m_llLastReqTime = CTimer::getTime();
        m_bConnecting = true;
        sendHandshake(getConnReq(), 0, nullptr);

        if (!m_bSynRecving) return;

        std::vector<uint8_t> buf(static_cast<size_t>(std::max(m_iPayloadSize, CHandShake::m_iContentSize)));
        CPacket response;
        while (!m_bClosing && m_bConnecting) {
            if (CTimer::getTime() - m_llLastReqTime > kRequestIntervalUs) {
                sendHandshake(getConnReq(), m_bRendezvous ? getResponseID() : 0, nullptr);
                m_llLastReqTime = CTimer::getTime();
            }
            response.m_pcData = buf.data();
            response.setLength(static_cast<int>(buf.size()));
            if (m_pRcvQueue && m_pRcvQueue->recvfrom(m_SocketID, response) >= 0) {
                const int result = handleConnectResponse(response);
                if (result == 0) {
                    done = true;
                    break;
                }
                if (result == 1) {
                    ttl += kConnectTTLUs;
                    m_llLastReqTime = 0;
                }
            } else if (!m_pRcvQueue) {
                vyx::platform::sleep_ms(1);
            }
            if (CTimer::getTime() > ttl) break;
        }

        if (!done) {
            m_bConnecting = false;
            if (m_pRcvQueue) m_pRcvQueue->removeConnector(m_SocketID);
            if (m_bClosing) throw CUDTException(1, 0, 0);
            if (const int code = m_iConnectFailure; code != 0)
                throw CUDTException(code / 1000, code % 1000, 0);
            throw CUDTException(1, 1, 0);
        }
    }
    // Outside the connection lock: the manager's lock comes first wherever both are held.
    if (done) CUDTUnited::instance().connect_complete(m_SocketID);
}

int CUDT::processConnectResponse(const CPacket& response) {
    const int result = handleConnectResponse(response);
    if (result == 0) {
        try {
            CUDTUnited::instance().connect_complete(m_SocketID);
        } catch (const CUDTException&) {
            // The socket was closed meanwhile; the collector ends the connection.
        }
    }
    return result;
}

void CUDT::failConnect(int major, int minor) {
    m_iConnectFailure = major * 1000 + minor;
    m_bConnecting = false;
    if (m_pRcvQueue) m_pRcvQueue->removeConnector(m_SocketID);
    if (!m_bSynRecving) {
        // Nobody waits in connect: pollers learn of the failure from a broken socket.
        m_bBroken = true;
        m_iBrokenCounter = 0;
        releaseSynch();
        CTimer::triggerEvent();
    }
}

int CUDT::handleConnectResponse(const CPacket& response) {
    if (!m_bConnecting) return -1;
    CGuard cg(m_ConnectionLock);
    if (!m_bConnecting || m_bClosing) return -1;

    // The record is read under the handshake lock, and a refusal acted on once that is let go: leaving
    // the connector list takes the list's lock, which the list's resend pass holds while it reads our
    // request under the handshake lock.
    CHandShake res;
    int refusal = 0;  // the minor code of (1, x)
    const int step = [&] {
        CGuard hl(m_HandshakeLock);
        const bool control = response.getFlag() == 1;
        if (m_bRendezvous && m_ConnRes.m_iType != 0 &&
            (!control || response.getType() == CPacket::kKeepAlive)) {
            // The peer is connected already, and its answer to us was lost.
            res = m_ConnRes;
            return 0;
        }
        if (!control || response.getType() != CPacket::kHandShake) return -1;
        // A short record, or one whose ISN is no sequence number, is no answer; the old one, if any,
        // stays.
        if (res.deserialize(response.payload()) < 0 || res.m_iISN < 0) return -1;
        if (res.m_iReqType == CHandShake::kRejected) {
            refusal = 2;
            return -1;
        }
        if (m_bRendezvous) {
            // The peer's request or its answer. Anything else (a listener's cookie reply) is not for us,
            // and is not kept: a later keep-alive would take the kept record for the peer's answer.
            if (res.m_iReqType != CHandShake::kRendezvousRequest && res.m_iReqType != CHandShake::kResponse &&
                res.m_iReqType != CHandShake::kRendezvousResponse)
                return -1;
            m_ConnRes = res;
            if (m_ConnReq.m_iReqType == CHandShake::kRendezvousRequest ||
                res.m_iReqType == CHandShake::kRendezvousRequest) {
                m_ConnReq.m_iReqType = CHandShake::kResponse;
                m_llLastReqTime = 0;
                return 1;
            }
            return 0;
        }
        if (res.m_iReqType == CHandShake::kRequest) {
            m_ConnReq.m_iCookie = res.m_iCookie;
            m_ConnReq.m_iReqType = CHandShake::kResponse;
            m_llLastReqTime = 0;
            return 1;
        }
        // Only the listener's answer connects.
        if (res.m_iReqType != CHandShake::kResponse) return -1;
        if (res.m_iISN != m_iISN) refusal = 4;
        return refusal == 0 ? 0 : -1;
    }();
    if (step == 0 && (res.m_iMSS < kMinMSS || res.m_iFlightFlagSize < 1)) refusal = 2;
    if (refusal != 0) {
        failConnect(1, refusal);
        return -1;
    }
    if (step != 0) return step;

    if (m_pRcvQueue) m_pRcvQueue->removeConnector(m_SocketID);
    m_iMSS = std::min(res.m_iMSS, m_iMSS.load());
    m_iFlowWindowSize = std::min(res.m_iFlightFlagSize, kMaxFlowWindow);
    m_iMaxFlowWindow = m_iFlowWindowSize;
    m_iPktSize = m_iMSS - 28;
    m_iPayloadSize = m_iPktSize - 28;
    m_iPeerISN = res.m_iISN;
    m_iRcvLastAck = res.m_iISN;
    m_iRcvLastAckAck = res.m_iISN;
    m_iRcvCurrSeqNo = CSeqNo::decseq(res.m_iISN);
    m_PeerID = res.m_iID;
    std::copy(std::begin(res.m_piPeerIP), std::end(res.m_piPeerIP), m_piSelfIP);

    try {
        setupBuffers();
    } catch (const CUDTException& e) {
        failConnect(e.getMajor(), e.getMinor());
        return -1;
    }
    setupCC(res);
    m_bConnecting = false;
    connected();
    return 0;
}

void CUDT::setupBuffers() {
    try {
        CUnitQueue* units = m_pRcvQueue ? &m_pRcvQueue->unitQueue() : m_pUnitQueue;
        if (units == nullptr) throw std::bad_alloc();
        m_pSndBuffer = std::make_unique<CSndBuffer>(m_iPayloadSize);
        m_pRcvBuffer = std::make_unique<CRcvBuffer>(units, m_iRcvBufSize);
        // Two ranges per packet in flight at most, every other one lost.
        m_pSndLossList = std::make_unique<CSndLossList>(m_iMaxFlowWindow * 2);
        m_pRcvLossList = std::make_unique<CRcvLossList>(m_iFlightFlagSize);
        m_pACKWindow = std::make_unique<CACKWindow>(1024);
        m_pRcvTimeWindow = std::make_unique<CPktTimeWindow>(64);
        m_pSndTimeWindow = std::make_unique<CPktTimeWindow>(16);
    } catch (const std::bad_alloc&) {
        throw CUDTException(3, 2, 0);
    }
    m_bBuffersMade = true;

    CInfoBlock ib;
    ib.m_iIPversion = m_iIPversion;
    if (m_pPeerAddr) CIPAddress::ntop(*m_pPeerAddr, ib.m_piIP, m_iIPversion);
    if (m_pCache && m_pPeerAddr && m_pCache->lookup(ib) >= 0) {
        m_iRTT = ib.m_iRTT;
        m_iBandwidth = ib.m_iBandwidth;
    }
}

void CUDT::setupCC(const CHandShake& peer) {
    if (udt_use_bbr && peer.m_bPeerBBR) m_pCCFactory = std::make_unique<CCCFactory<CBBRCC>>();
    m_pCC = m_pCCFactory->create();
    m_pCC->setUDT(m_SocketID);
    m_pCC->setMSS(m_iMSS);
    m_pCC->setMaxCWndSize(m_iFlowWindowSize);
    m_pCC->setSndCurrSeqNo(m_iSndCurrSeqNo);
    m_pCC->setRcvRate(m_iDeliveryRate);
    m_pCC->setRTT(m_iRTT);
    m_pCC->setBandwidth(m_iBandwidth);
    m_pCC->setRateSampler(&m_RateSampler);
    m_pCC->init();
    m_ullInterval = static_cast<uint64_t>(m_pCC->getPktSndPeriod() * static_cast<double>(m_ullCPUFrequency));
    m_dCongestionWindow = m_pCC->getCWndSize();
}

void CUDT::connected() {
    m_bConnected = true;
    if (m_pRNode) m_pRNode->m_bOnList = true;
    if (m_pRcvQueue) m_pRcvQueue->setNewEntry(this);
}

void CUDT::makeCookie(const vyx::vyx_sock_addr_t& addr, int64_t minute, int32_t& cookie, char* text,
                      int textsize) const {
    const std::string host = vyx::platform::host_text(addr);
    std::snprintf(text, static_cast<size_t>(textsize), "%s:%u:%lld", host.c_str(), addr.port,
                  static_cast<long long>(minute));
    unsigned char digest[16];
    CMD5::compute(text, digest);
    cookie =
        static_cast<int32_t>(static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
                             static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24);
}

int CUDT::processListenHandshake(const vyx::vyx_sock_addr_t& addr, CPacket& packet) {
    if (m_bClosing) return CHandShake::kRejected;
    if (packet.getLength() != CHandShake::m_iContentSize) return 1004;

    CHandShake hs;
    hs.deserialize(packet.payload());
    // Its ISN would become the connection's sequence numbers.
    if (hs.m_iISN < 0) return 1004;

    char text[1025 + 32 + 32];
    const int64_t minute = static_cast<int64_t>((CTimer::getTime() - m_StartTime) / kMinuteUs);
    int32_t cookie = 0;
    makeCookie(addr, minute, cookie, text, sizeof(text));

    const auto answer = [&](int32_t dest) {
        hs.m_iVersion = ownVersion();
        int size = 0;
        hs.serialize(packet.payload(), size);
        packet.m_iTimeStamp = 0;  // a control packet's
        packet.m_iID = dest;
        sendPkt(packet, &addr);
    };

    if (hs.m_iReqType == CHandShake::kRequest) {
        hs.m_iCookie = cookie;
        const int32_t requester = hs.m_iID;
        answer(requester);
        udt_log(
            512, "[RUDP v%d.%03d]Listen, Create cookie. dest_id=%d, src_id=%d, cookie[%u:%u], cookiestr:%s",
            100, 5, requester, requester, static_cast<uint32_t>(cookie), static_cast<uint32_t>(cookie), text);
        return hs.m_iReqType;
    }

    if (hs.m_iCookie != cookie) {
        makeCookie(addr, minute - 1, cookie, text, sizeof(text));
        if (hs.m_iCookie != cookie) {
            udt_log(512,
                    "[RUDP v%d.%03d]Listen, Error: Invalid cookie. dest_id=%d, src_id=%d, cookie[%u:%u], "
                    "cookiestr:%s",
                    100, 5, hs.m_iID, hs.m_iID, static_cast<uint32_t>(hs.m_iCookie),
                    static_cast<uint32_t>(cookie), text);
            return hs.m_iReqType;
        }
    }

    if (packet.getFlag() != 1 || packet.getType() != CPacket::kHandShake) return hs.m_iReqType;

    const int32_t requester = hs.m_iID;
    if (hs.m_iType != m_iSockType || hs.m_iMSS < kMinMSS || hs.m_iFlightFlagSize < 1) {
        // A peer that would size nothing sensible is refused, as one of another socket type is.
        hs.m_iReqType = CHandShake::kRejected;
        answer(requester);
    } else {
        const int result = CUDTUnited::instance().newConnection(m_SocketID, addr, hs, packet);
        if (result == -1) {
            hs.m_iReqType = CHandShake::kRejected;
            answer(requester);
        } else if (result == 0) {
            answer(requester);
        }
    }
    udt_log(256, "[RUDP v%d.%03d]Listen finished processing handshake, dest_id=%d, src_id=%d", 100, 5,
            packet.m_iID, requester);
    return hs.m_iReqType;
}

void CUDT::acceptConnection(const vyx::vyx_sock_addr_t& peer, CHandShake& hs, const CPacket& request) {
    CGuard cg(m_ConnectionLock);
    if (hs.m_iMSS < kMinMSS || hs.m_iFlightFlagSize < 1) throw CUDTException(1, 2, 0);

    if (hs.m_iMSS > m_iMSS) {
        hs.m_iMSS = m_iMSS;
    } else {
        m_iMSS = hs.m_iMSS;
    }
    m_iFlowWindowSize = std::min(hs.m_iFlightFlagSize, kMaxFlowWindow);
    m_iMaxFlowWindow = m_iFlowWindowSize;
    hs.m_iFlightFlagSize = std::min(m_iRcvBufSize, m_iFlightFlagSize);

    m_iPeerISN = hs.m_iISN;
    m_iRcvLastAck = hs.m_iISN;
    m_iRcvLastAckAck = hs.m_iISN;
    m_iRcvCurrSeqNo = CSeqNo::decseq(hs.m_iISN);
    m_PeerID = hs.m_iID;
    hs.m_iID = m_SocketID;

    // This side's data starts at the peer's ISN too, which a caller checks.
    prepareConnection(hs.m_iISN);

    hs.m_iReqType = CHandShake::kResponse;
    std::copy(std::begin(hs.m_piPeerIP), std::end(hs.m_piPeerIP), m_piSelfIP);
    CIPAddress::ntop(peer, hs.m_piPeerIP, m_iIPversion);

    m_iPktSize = m_iMSS - 28;
    m_iPayloadSize = m_iPktSize - 28;
    m_pPeerAddr = std::make_unique<vyx::vyx_sock_addr_t>(peer);
    setupBuffers();
    setupCC(hs);

    if (request.isTagged()) setTag(request.getTag());
    connected();

    hs.m_iVersion = ownVersion();
    sendHandshake(hs, m_PeerID, nullptr);
}

void CUDT::close() {
    if (!m_bOpened) return;

    if (m_Linger.l_onoff != 0) {
        const uint64_t entry = CTimer::getTime();
        const uint64_t linger = uint64_t{m_Linger.l_linger} * 1000000;
        while (!m_bBroken && m_bConnected && getSndDataSize() > 0 && CTimer::getTime() - entry < linger) {
            const uint64_t expiry = m_ullLingerExpiration;
            if (expiry != 0 && expiry >= entry) break;
            if (!m_bSynSending) {
                // The collector finishes the close once the data has gone or the time has passed.
                if (expiry == 0) m_ullLingerExpiration = entry + linger;
                return;
            }
            vyx::platform::sleep_ms(1);
        }
    }

    // For good: an ACK or a send racing this close would otherwise put it back.
    withdraw();

    if (!m_bOpened) return;
    m_bClosing = true;

    CGuard cg(m_ConnectionLock);
    releaseSynch();

    if (m_bListening) {
        m_bListening = false;
        if (m_pRcvQueue) m_pRcvQueue->removeListener(this);
    } else if (m_pRcvQueue) {
        m_pRcvQueue->removeConnector(m_SocketID);
    }
    m_bConnecting = false;

    if (m_bConnected) {
        if (!m_bShutdown) {
            CPacket packet;
            packet.pack(CPacket::kShutdown);
            packet.m_iTimeStamp = 0;  // only data packets carry a time stamp
            packet.m_iID = m_PeerID;
            tagPacket(packet);
            sendPkt(packet);
        }

        CInfoBlock ib;
        ib.m_iIPversion = m_iIPversion;
        if (m_pPeerAddr) CIPAddress::ntop(*m_pPeerAddr, ib.m_piIP, m_iIPversion);
        ib.m_iRTT = m_iRTT;
        ib.m_iBandwidth = m_iBandwidth;
        if (m_pCache && m_pPeerAddr) m_pCache->update(ib);

        m_bConnected = false;
    }

    { CGuard sendguard(m_SendLock); }
    { CGuard recvguard(m_RecvLock); }
    m_bOpened = false;
}

}  // namespace VYX_UDT
