// The engine without a multiplexer: options, the handshake answer, the control packets it builds and
// its reaction to ACKs, NAKs, drop requests and data fed to it with a moved clock.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/clock.h"
#include "udt/clocked.h"
#include "udt/core.h"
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
    };

    explicit CUDTTestAccess(bool bbr, int32_t isn = 1000) {
        units.init(64, 1456, vyx::AddressFamily::kIpv4);
        u.m_pUnitQueue = &units;
        u.m_PacketTap = [this](const CPacket& p) {
            Sent s{p.getFlag() ? p.getType() : -1, p.m_iMsgNo, {}, p.isTagged()};
            if (p.getFlag())
                for (int i = 0; i < p.getCtrlWordCount(); ++i) s.words.push_back(p.getCtrlWord(i));
            sent.push_back(s);
        };
        u.open();
        udt_use_bbr = bbr;
        CHandShake hs;
        hs.m_iVersion = bbr ? 0x164 : 100;
        hs.m_bPeerBBR = bbr;
        hs.m_iType = 1;
        hs.m_iISN = isn;
        hs.m_iMSS = 1500;
        hs.m_iFlightFlagSize = 8192;
        hs.m_iReqType = -1;
        hs.m_iID = 77;
        CPacket request;
        vyx::vyx_sock_addr_t peer;
        peer.family = vyx::AddressFamily::kIpv4;
        peer.ip = {127, 0, 0, 1};
        peer.port = 9000;
        u.acceptConnection(peer, hs, request);
        answer = hs;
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

    int feedData(int32_t seq, uint32_t boundary = 3) {
        CUnit* unit = units.getNextAvailUnit();
        unit->m_Packet.m_nHeader[0] = static_cast<uint32_t>(seq);
        unit->m_Packet.m_nHeader[1] = boundary << 30;
        unit->m_Packet.setLength(1456);
        return u.processData(unit);
    }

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

    void openWindow(double packets) { u.m_dCongestionWindow = packets; }
    int32_t sndCurr() const { return u.m_iSndCurrSeqNo; }
    int32_t sndLastAck() const { return u.m_iSndLastAck; }
    int32_t sndLastDataAck() const { return u.m_iSndLastDataAck; }
    int32_t flowWindow() const { return u.m_iFlowWindowSize; }
    uint64_t interval() const { return u.m_ullInterval; }
    int32_t maxFlowWindow() const { return u.m_iMaxFlowWindow; }
    int lossLength() const { return u.m_pSndLossList->getLossLength(); }
    int32_t nextLost() { return u.m_pSndLossList->getLostSeq(); }
    CDeliveryRecord* record(int offset) {
        uint8_t* data;
        int32_t msgno;
        int msglen;
        CDeliveryRecord* r = nullptr;
        u.m_pSndBuffer->readData(&data, offset, msgno, msglen, &r);
        return r;
    }
};

namespace {

using test::ClockedTest;
using test::g_now_us;

TEST(CUDTOptions, SetAndGetAsATable) {
    CUDT u;
    const struct {
        UDTOpt opt;
        int set;
        int get;
        int error;  // 0: accepted
    } cases[] = {
        {UDT_MSS, 99, 0, 5003},      {UDT_MSS, 100, 100, 0},
        {UDT_MSS, 1500, 1500, 0},    {UDT_FC, 10, 32, 0},
        {UDT_FC, 0, 0, 5003},        {UDT_RCVBUF, 1, 32 * 1472, 0},
        {UDT_SNDBUF, 0, 0, 5003},    {UDT_SNDBUF, 1472 * 100, 1472 * 100, 0},
        {UDT_SNDTIMEO, 100, 100, 0}, {UDT_MAXMSG, 1, 0, 5000},
        {UDT_STATE, 1, 0, 5000},     {static_cast<UDTOpt>(99), 1, 0, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.opt));
        try {
            u.setOpt(c.opt, &c.set, sizeof(c.set));
            EXPECT_EQ(c.error, 0);
            int value = 0;
            int len = sizeof(value);
            u.getOpt(c.opt, &value, len);
            EXPECT_EQ(value, c.get);
        } catch (CUDTException& e) {
            EXPECT_EQ(e.getErrorCode(), c.error);
        }
    }
    int value = -1;
    int len = sizeof(value);
    u.getOpt(UDT_SNDDATA, &value, len);
    EXPECT_EQ(value, 0);
    u.getOpt(UDT_RCVDATA, &value, len);
    EXPECT_EQ(value, 0);

    u.open();
    const int mss = 1400;
    EXPECT_THROW(u.setOpt(UDT_MSS, &mss, sizeof(mss)), CUDTException);
}

TEST(CUDTOptions, AnAcceptedConnectionReusesItsAddress) {
    CUDT listener;
    const bool off = false;
    listener.setOpt(UDT_REUSEADDR, &off, sizeof(off));
    EXPECT_FALSE(listener.isReuseAddr());
    CUDT accepted(listener);
    EXPECT_TRUE(accepted.isReuseAddr());
}

TEST(CUDTSetup, TheAnswerCarriesTheAgreedValues) {
    CUDTTestAccess t(false, 5000);
    EXPECT_TRUE(t.u.isConnected());
    EXPECT_EQ(t.answer.m_iReqType, -1);
    EXPECT_EQ(t.answer.m_iISN, 5000);
    EXPECT_EQ(t.answer.m_iMSS, 1500);
    EXPECT_EQ(t.answer.m_iFlightFlagSize, 8192);
    EXPECT_EQ(t.answer.m_iVersion, 100);
    ASSERT_EQ(t.sent.size(), 1U);
    EXPECT_EQ(t.sent[0].type, CPacket::kHandShake);
    // The record in host order: version, type, ISN, MSS, flight flag, request type, id.
    EXPECT_EQ(std::vector<uint32_t>(t.sent[0].words.begin(), t.sent[0].words.begin() + 6),
              (std::vector<uint32_t>{100, 1, 5000, 1500, 8192, 0xFFFFFFFF}));
    EXPECT_EQ(t.sndCurr(), 4999);
}

TEST(CUDTSetup, APeersSizesAreCheckedFirst) {
    const struct {
        int mss;
        int flight;
        bool refused;
        int32_t window;
    } cases[] = {{99, 100, true, 0}, {100, 0, true, 0}, {1500, 0x7FFFFFFF, false, 1 << 17}};
    for (const auto& c : cases) {
        CUnitQueue units;
        units.init(32, 1456, vyx::AddressFamily::kIpv4);
        CUDT u;
        u.open();
        CHandShake hs;
        hs.m_iType = 1;
        hs.m_iMSS = c.mss;
        hs.m_iFlightFlagSize = c.flight;
        CPacket request;
        vyx::vyx_sock_addr_t peer;
        if (c.refused) {
            EXPECT_THROW(u.acceptConnection(peer, hs, request), CUDTException);
            EXPECT_FALSE(u.isConnected());
        }
    }
    CUDTTestAccess t(false);
    EXPECT_EQ(t.flowWindow(), 8192);
}

TEST(CUDTControl, AckFormsNativeAndBBR) {
    for (const bool bbr : {false, true}) {
        SCOPED_TRACE(bbr);
        CUDTTestAccess t(bbr, 100);
        t.sent.clear();
        ASSERT_EQ(t.feedData(100), 0);
        ASSERT_EQ(t.feedData(101), 0);
        vyx::vyx_clock_shift(20);
        t.u.checkTimers();
        const auto acks = t.take(CPacket::kAck);
        ASSERT_EQ(acks.size(), 1U);
        EXPECT_EQ(acks[0].word1, 1);  // the first ACK number
        if (bbr) {
            ASSERT_EQ(acks[0].words.size(), 12U);
            EXPECT_EQ(acks[0].words[0], 102U);
            EXPECT_EQ(acks[0].words[1], 0U);  // no RTT sample yet
            EXPECT_EQ(acks[0].words[6], 0U);  // received, high word
            EXPECT_EQ(acks[0].words[7], 2U);
            EXPECT_EQ(acks[0].words[10], 101U);  // largest received
            EXPECT_EQ(acks[0].words[11], 0U);
        } else {
            ASSERT_EQ(acks[0].words.size(), 6U);
            EXPECT_EQ(acks[0].words[0], 102U);
            EXPECT_EQ(acks[0].words[1], 100000U);
            EXPECT_EQ(acks[0].words[2], 50000U);
            EXPECT_EQ(acks[0].words[4], 0U);  // one arrival interval: no speed yet
            EXPECT_EQ(acks[0].words[5], 0U);  // no packet pair: no capacity yet
        }
    }
}

TEST(CUDTControl, AGapIsReportedAtOnceWithTheNativeController) {
    CUDTTestAccess t(false, 100);
    t.sent.clear();
    ASSERT_EQ(t.feedData(100), 0);
    ASSERT_EQ(t.feedData(103), 0);
    ASSERT_EQ(t.feedData(105), 0);
    const auto naks = t.take(CPacket::kNak);
    ASSERT_EQ(naks.size(), 2U);
    EXPECT_EQ(naks[0].words, (std::vector<uint32_t>{0x80000065, 102}));
    EXPECT_EQ(naks[1].words, (std::vector<uint32_t>{104}));
}

// The capacity that the receiver's ACK reports comes from the pairs (sequence numbers ending in 0 and 1
// in binary) that arrive as they were sent. Not from one whose second is overtaken, one with a
// retransmission between its two, nor one whose first is a retransmission: here those would outnumber
// the one clean pair, each measuring some 20 ms.
TEST_F(ClockedTest, OnlyPairsArrivingAsSentMeasureTheLink) {
    CUDTTestAccess t(false, 1024);
    const auto arrive = [&](int32_t seq, uint64_t after_us) {
        g_now_us += after_us;
        EXPECT_EQ(t.feedData(seq), 0) << seq;
    };
    arrive(1024, 1000);
    arrive(1025, 100);  // 100 us
    arrive(1039, 1000);
    arrive(1040, 1000);
    arrive(1042, 100);
    arrive(1041, 20000);  // overtaken
    arrive(1055, 1000);
    arrive(1056, 1000);
    arrive(1026, 100);  // a retransmission
    arrive(1057, 20000);
    arrive(1073, 1000);
    arrive(1072, 1000);  // a retransmission
    arrive(1089, 20000);
    t.sent.clear();
    vyx::vyx_clock_shift(20);
    t.u.checkTimers();
    const auto acks = t.take(CPacket::kAck);
    ASSERT_EQ(acks.size(), 1U);
    ASSERT_EQ(acks[0].words.size(), 6U);
    EXPECT_EQ(acks[0].words[0], 1027U);
    EXPECT_EQ(acks[0].words[5], 10000U);
}

// Slow start ends at the first loss. Before the peer has reported any arrival rate the pace comes from
// the window and the RTT, (100000 + 10000) us / 16, slowed by an eighth for the loss; not from a rate
// nobody measured.
TEST(CUDTControl, AnEarlyLossPacesBySlowStartsWindow) {
    CUDTTestAccess t(false, 100);
    t.sendData(16);  // 100..115
    t.feedCtrl(CPacket::kNak, 0, {105});
    EXPECT_EQ(t.interval(), 7735U);
}

TEST(CUDTControl, AnAckBeyondWhatWasSentBreaksTheConnection) {
    for (const bool light : {false, true}) {
        for (const int beyond : {1, 2}) {
            SCOPED_TRACE(light * 10 + beyond);
            CUDTTestAccess t(false, 100);
            t.sendData(3);  // 100..102
            const uint32_t ack = static_cast<uint32_t>(t.sndCurr() + beyond);
            if (light) {
                t.feedCtrl(CPacket::kAck, 0, {ack});
            } else {
                t.feedCtrl(CPacket::kAck, 1, {ack, 1000, 100, 100});
            }
            EXPECT_EQ(t.u.isBroken(), beyond == 2);
        }
    }
}

TEST(CUDTControl, ShortPacketsAreDroppedAndTheWindowIsClamped) {
    CUDTTestAccess t(false, 100);
    t.sendData(3);
    t.feedCtrl(CPacket::kAck, 1, {103, 1000});  // 8 bytes: no form of ACK
    EXPECT_EQ(t.sndLastAck(), 100);
    t.feedCtrl(CPacket::kAck, 1, {103, 1000, 100, 0x7FFFFFFF});
    EXPECT_EQ(t.sndLastAck(), 103);
    EXPECT_EQ(t.sndLastDataAck(), 103);
    EXPECT_EQ(t.flowWindow(), t.maxFlowWindow());
    t.feedCtrl(CPacket::kNak, 0, {0x80000001});  // a range without its end
    EXPECT_EQ(t.lossLength(), 0);
    EXPECT_FALSE(t.u.isBroken());
}

TEST(CUDTControl, BBRNakMarksTheReceivedPacketsBetweenLosses) {
    CUDTTestAccess t(true, 5);
    t.openWindow(100);  // past BBR's start-up window
    t.sendData(20);     // 5..24
    std::vector<uint32_t> words = {0, 10, 0, 1000, 20, 4, 10 | 0x80000000u, 12, 15};
    t.feedCtrl(CPacket::kNak, 0, words);
    EXPECT_FALSE(t.u.isBroken());
    std::vector<int32_t> lost;
    for (int32_t s; (s = t.nextLost()) >= 0;) lost.push_back(s);
    EXPECT_EQ(lost, (std::vector<int32_t>{10, 11, 12, 15}));
    for (int seq = 5; seq <= 22; ++seq) {
        SCOPED_TRACE(seq);
        const bool received = (seq >= 13 && seq <= 14) || (seq >= 16 && seq <= 20);
        EXPECT_EQ(t.record(seq - 5)->m_bReported, received);
    }
}

TEST(CUDTControl, ANakBeyondWhatWasSentBreaksTheConnection) {
    CUDTTestAccess t(false, 100);
    t.sendData(2);
    t.feedCtrl(CPacket::kNak, 0, {99});  // acknowledged already: nothing
    EXPECT_EQ(t.lossLength(), 0);
    EXPECT_FALSE(t.u.isBroken());
    t.feedCtrl(CPacket::kNak, 0, {102});
    EXPECT_TRUE(t.u.isBroken());
}

TEST(CUDTControl, AStreamDropRequestForMissingDataBreaksTheConnection) {
    CUDTTestAccess t(false, 100);
    ASSERT_EQ(t.feedData(100), 0);
    ASSERT_EQ(t.feedData(102), 0);
    t.feedCtrl(CPacket::kMsgDropRequest, 1, {100, 100});  // received: no harm
    EXPECT_FALSE(t.u.isBroken());
    t.feedCtrl(CPacket::kMsgDropRequest, 1, {101, 101});
    EXPECT_TRUE(t.u.isBroken());
}

// A packed packet carries a copy of its payload: an ACK may release its block, and the application fill
// the block again, before the send thread has sent it.
TEST(CUDTData, APackedPacketKeepsItsPayloadWhenItsBlockIsFilledAgain) {
    constexpr int kPayload = 1500 - 56;
    CUDTTestAccess t(false, 100);
    const std::vector<uint8_t> first(kPayload, 'a');
    ASSERT_EQ(t.u.send(first.data(), kPayload, nullptr), kPayload);
    CPacket packet;
    std::vector<uint8_t> room(kPayload);
    packet.m_pcData = room.data();
    packet.setLength(kPayload);
    uint64_t ts = 0;
    ASSERT_EQ(t.u.packData(packet, ts), kPayload);
    t.feedCtrl(CPacket::kAck, 1, {101, 1000, 100, 8192});

    // Round the 32 blocks of the send buffer and into the first one again.
    t.openWindow(64);
    const std::vector<uint8_t> more(31 * kPayload, 'b');
    ASSERT_EQ(t.u.send(more.data(), static_cast<int>(more.size()), nullptr), static_cast<int>(more.size()));
    for (int i = 0; i < 31; ++i) {
        CPacket p;
        ASSERT_EQ(t.pack(p), kPayload);
    }
    t.feedCtrl(CPacket::kAck, 2, {132, 1000, 100, 8192});
    ASSERT_EQ(t.sndLastDataAck(), 132);
    ASSERT_EQ(t.u.send(more.data(), kPayload, nullptr), kPayload);
    const auto bytes = packet.payload();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), first);
}

TEST(CUDTTimers, ALostLastPacketIsResentWhileThePeerKeepsSending) {
    CUDTTestAccess t(false, 100);
    t.sendData(1);
    int32_t seq = 100;
    // The peer streams to us every 50 ms and never acknowledges our packet.
    for (int i = 0; i < 20 && t.lossLength() == 0; ++i) {
        vyx::vyx_clock_shift(50);
        ASSERT_EQ(t.feedData(seq++), 0);
        t.u.checkTimers();
    }
    EXPECT_EQ(t.lossLength(), 1);
    EXPECT_EQ(t.nextLost(), 100);
}

TEST(CUDTTimers, DataIsReadableOnceAcknowledged) {
    CUDTTestAccess t(false, 100);
    const bool off = false;
    t.u.setOpt(UDT_RCVSYN, &off, sizeof(off));
    ASSERT_EQ(t.feedData(100, 3), 0);
    uint8_t buf[2000];
    EXPECT_THROW(t.u.recv(buf, sizeof(buf)), CUDTException);
    // The end of a message makes the ACK due at once.
    t.u.checkTimers();
    EXPECT_EQ(t.u.recv(buf, sizeof(buf)), 1456);
}

}  // namespace
}  // namespace VYX_UDT
