// What the engine's tests reach inside it: its fields, what it sends, and its place in the send schedule.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "udt/core.h"
#include "udt/queue.h"
#include "udt/unit.h"

namespace VYX_UDT {

// Reaches the engine's fields, and collects what it sends.
class CUDTTestAccess {
public:
    struct Sent {
        int type;  // -1 for data
        int32_t word1;
        std::vector<uint32_t> words;
        bool tagged;
        uint32_t tag;
        int32_t stamp;
        int32_t dest;
        bool connecting;                  // the engine's state as the packet left
        std::shared_ptr<CPacket> packet;  // a copy, to put on a wire
    };

    static constexpr UDTSOCKET kOwnID = 0x00ABCDEF;
    static constexpr UDTSOCKET kPeerID = 77;

    // Leaves the engine opened and unconnected. `configure` sets options before it opens.
    struct Opened {};
    CUDTTestAccess(bool bbr, Opened, const std::function<void(CUDT&)>& configure = {},
                   int rcvbuf_packets = 8192) {
        units.init(64, 1456, vyx::AddressFamily::kIpv4);
        u.m_pUnitQueue = &units;
        u.m_iRcvBufSize = rcvbuf_packets;
        u.setSocketID(kOwnID);
        if (configure) configure(u);
        u.m_PacketTap = [this](const CPacket& p) {
            Sent s{p.getFlag() ? p.getType() : -1,
                   p.m_iMsgNo,
                   {},
                   p.isTagged(),
                   p.getTag(),
                   p.m_iTimeStamp,
                   p.m_iID,
                   u.isConnecting(),
                   p.clone()};
            if (p.getFlag())
                for (int i = 0; i < p.getCtrlWordCount(); ++i) s.words.push_back(p.getCtrlWord(i));
            sent.push_back(s);
        };
        u.open();
        udt_use_bbr = bbr;
    }

    // Accepts a request of peer kPeerID at 127.0.0.1:9000 that offers `isn`; a request with `tag` makes
    // a tagged connection.
    explicit CUDTTestAccess(bool bbr, int32_t isn = 1000, int rcvbuf_packets = 8192,
                            std::optional<uint32_t> tag = std::nullopt)
        : CUDTTestAccess(bbr, Opened{}, {}, rcvbuf_packets) {
        accept(record(bbr, isn), tag);
    }

    CUDTTestAccess(bool bbr, int32_t isn, const std::function<void(CUDT&)>& configure)
        : CUDTTestAccess(bbr, Opened{}, configure) {
        accept(record(bbr, isn));
    }

    // The record of a peer that answers or asks for a connection.
    static CHandShake record(bool bbr, int32_t isn, int32_t type = -1) {
        CHandShake hs;
        hs.m_iVersion = bbr ? 0x164 : 100;
        hs.m_bPeerBBR = bbr;
        hs.m_iType = 1;
        hs.m_iISN = isn;
        hs.m_iMSS = 1500;
        hs.m_iFlightFlagSize = 8192;
        hs.m_iReqType = type;
        hs.m_iID = kPeerID;
        return hs;
    }

    static vyx::vyx_sock_addr_t peer() {
        vyx::vyx_sock_addr_t addr;
        addr.family = vyx::AddressFamily::kIpv4;
        addr.ip = {127, 0, 0, 1};
        addr.port = 9000;
        return addr;
    }

    void accept(CHandShake hs, std::optional<uint32_t> tag = std::nullopt) {
        CPacket request;
        if (tag) request.setTag(*tag);
        u.acceptConnection(peer(), hs, request);
        answer = hs;
    }

    // A handshake datagram of `size` bytes carrying `hs`, its words in host order as the channel leaves
    // them.
    struct Handshake {
        explicit Handshake(const CHandShake& hs, int size = CHandShake::m_iContentSize, int32_t dest = 0)
            : bytes(static_cast<size_t>(std::max(size, CHandShake::m_iContentSize))) {
            int written = 0;
            hs.serialize(bytes, written);
            packet.pack(CPacket::kHandShake, nullptr, bytes.data(), size);
            packet.m_iID = dest;
        }
        std::vector<uint8_t> bytes;
        CPacket packet;
    };

    // A non-blocking connect, whose request goes to the tap.
    void connect() {
        const bool off = false;
        u.setOpt(UDT_RCVSYN, &off, sizeof(off));
        u.connect(peer());
    }
    int respond(const CHandShake& hs, int size = CHandShake::m_iContentSize) {
        Handshake h(hs, size, u.getSocketID());
        return u.processConnectResponse(h.packet);
    }

    // Queues `n` packets and lets the send thread take them.
    void sendData(int n) {
        std::vector<uint8_t> data(static_cast<size_t>(n) * 1456, 1);
        ASSERT_EQ(u.send(data.data(), static_cast<int>(data.size()), nullptr), static_cast<int>(data.size()));
        for (int i = 0; i < n; ++i) {
            CPacket p;
            ASSERT_GT(pack(p), 0);
        }
    }

    // Lets the send thread build `p`, whose payload goes into `room`.
    int pack(CPacket& p) {
        p.m_pcData = room.data();
        p.setLength(static_cast<int>(room.size()));
        uint64_t ts = 0;
        return u.packData(p, ts);
    }

    void feedCtrl(int type, int32_t word1, std::vector<uint32_t> words) {
        CPacket p;
        p.pack(type, &word1, words.empty() ? nullptr : words.data(), static_cast<int>(words.size() * 4));
        u.processCtrl(p);
    }

    int feedData(int32_t seq, uint32_t boundary = 3, int length = 1456) {
        CUnit* unit = units.getNextAvailUnit();
        unit->m_Packet.m_nHeader[0] = static_cast<uint32_t>(seq);
        unit->m_Packet.m_nHeader[1] = boundary << 30;
        unit->m_Packet.setLength(length);
        return u.processData(unit);
    }

    // The ACK timer does not fire on its own, so that what sends an ACK is what the test does.
    void holdAckTimer() { setAckTimer(UINT64_MAX); }
    void setAckTimer(uint64_t ticks) { u.m_ullNextACKTime = ticks; }

    std::vector<Sent> take(int type) {
        std::vector<Sent> out;
        for (auto& s : sent)
            if (s.type == type) out.push_back(s);
        sent.clear();
        return out;
    }

    CUnitQueue units;
    CUDT u;
    CHandShake answer;
    std::vector<Sent> sent;
    std::vector<uint8_t> room = std::vector<uint8_t>(1456);

    // The next due time in the send schedule of `e`'s multiplexer, 0 when nothing is scheduled there.
    static uint64_t nextSendTime(const CUDT& e) { return e.m_pSndQueue->schedule().getNextProcTime(); }

    void openWindow(double packets) { u.m_dCongestionWindow = packets; }
    int32_t sndCurr() const { return u.m_iSndCurrSeqNo; }
    int32_t sndLastAck() const { return u.m_iSndLastAck; }
    int32_t sndLastDataAck() const { return u.m_iSndLastDataAck; }
    int32_t flowWindow() const { return u.m_iFlowWindowSize; }
    uint64_t interval() const { return u.m_ullInterval; }
    int32_t maxFlowWindow() const { return u.m_iMaxFlowWindow; }
    int lossLength() const { return u.m_pSndLossList->getLossLength(); }
    int32_t nextLost() { return u.m_pSndLossList->getLostSeq(); }
    std::vector<int32_t> lost() {
        std::vector<int32_t> out;
        for (int32_t s; (s = nextLost()) >= 0;) out.push_back(s);
        return out;
    }
    int32_t rtt() const { return u.m_iRTT; }
    int32_t rttVar() const { return u.m_iRTTVar; }
    int32_t lastRTTSample() const { return u.m_iLastRTTSample; }
    int32_t deliveryRate() const { return u.m_iDeliveryRate; }
    int32_t bandwidth() const { return u.m_iBandwidth; }
    uint64_t delivered() const { return u.m_RateSampler.getDelivered(); }
    int connectFailure() const { return u.m_iConnectFailure; }
    CHandShake request() const { return u.getConnReq(); }
    void dropUnits() { u.m_pUnitQueue = nullptr; }
    // Full ACKs take their short form, as if each followed the last within the SYN interval.
    void shortAcks() { u.m_ullSYNInt = UINT64_MAX; }
    CDeliveryRecord* record(int offset) {
        uint8_t* data;
        int32_t msgno;
        int msglen;
        CDeliveryRecord* r = nullptr;
        u.m_pSndBuffer->readData(&data, offset, msgno, msglen, &r);
        return r;
    }
};

}  // namespace VYX_UDT
