// The engine without a multiplexer: options, the handshake answer, the control packets it builds and
// its reaction to ACKs, NAKs, drop requests and data fed to it with a moved clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/clock.h"
#include "udt/core.h"
#include "udt/core_access.h"
#include "udt/timer.h"
#include "udt/unit.h"

namespace VYX_UDT {
namespace {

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
            EXPECT_EQ(acks[0].words[1], 0U);     // no RTT sample yet
            EXPECT_EQ(acks[0].words[3], 8189U);  // the two packets are the reader's now
            EXPECT_EQ(acks[0].words[6], 0U);     // received, high word
            EXPECT_EQ(acks[0].words[7], 2U);
            EXPECT_EQ(acks[0].words[10], 101U);  // largest received
            EXPECT_EQ(acks[0].words[11], 0U);
        } else {
            ASSERT_EQ(acks[0].words.size(), 6U);
            EXPECT_EQ(acks[0].words[0], 102U);
            EXPECT_EQ(acks[0].words[1], 100000U);
            EXPECT_EQ(acks[0].words[2], 50000U);
            EXPECT_EQ(acks[0].words[3], 8189U);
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

TEST(CUDTTimers, TheEndOfAMessageIsAcknowledgedWithoutWaitingForTheTimer) {
    const struct {
        const char* frame;
        std::vector<uint32_t> boundaries;
        int length;  // of each packet, 0 for the payload size
        int readable;
    } cases[] = {
        {"one short packet", {0}, 1000, 1000},
        {"one full packet", {3}, 0, 1444},
        {"two full packets", {2, 1}, 0, 2 * 1444},
        {"a message's first packets", {2, 0}, 0, 0},
    };
    for (const bool bbr : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.frame) + (bbr ? ", BBR" : ", native"));
            CUDTTestAccess t(bbr, 100);
            const bool off = false;
            t.u.setOpt(UDT_RCVSYN, &off, sizeof(off));
            t.holdAckTimer();
            int32_t seq = 100;
            for (const uint32_t boundary : c.boundaries) {
                // As the receive thread does: the packet, then the timers.
                ASSERT_EQ(t.feedData(seq++, boundary, c.length ? c.length : t.u.getPayloadSize()), 0);
                t.u.checkTimers();
            }
            std::vector<uint8_t> buf(4000);
            if (c.readable == 0) {
                EXPECT_THROW(t.u.recv(buf.data(), static_cast<int>(buf.size())), CUDTException);
            } else {
                EXPECT_EQ(t.u.recv(buf.data(), static_cast<int>(buf.size())), c.readable);
            }
        }
    }
}

TEST(CUDTTimers, TheEngineTellsWhenItsAckFallsDue) {
    CUDTTestAccess t(false, 100);
    EXPECT_EQ(t.u.getAckDueTime(), 0U);  // nothing to acknowledge
    const uint64_t timer = CTimer::rdtsc() + 60'000'000;
    t.setAckTimer(timer);
    const int full = t.u.getPayloadSize();
    ASSERT_EQ(t.feedData(100, 2, full), 0);
    t.u.checkTimers();
    EXPECT_EQ(t.u.getAckDueTime(), timer);  // the packet waits for the timer
    EXPECT_TRUE(t.take(CPacket::kAck).empty());

    ASSERT_EQ(t.feedData(101, 1, full), 0);
    EXPECT_LE(t.u.getAckDueTime(), CTimer::rdtsc());  // the message ends: due at once
    t.u.checkTimers();
    EXPECT_EQ(t.take(CPacket::kAck).size(), 1U);
    EXPECT_EQ(t.u.getAckDueTime(), 0U);

    // Behind a hole there is nothing an ACK could acknowledge, until the hole is filled.
    t.holdAckTimer();
    ASSERT_EQ(t.feedData(103, 3, full), 0);
    t.u.checkTimers();
    EXPECT_EQ(t.u.getAckDueTime(), 0U);
    ASSERT_EQ(t.feedData(102, 3, full), 0);
    EXPECT_NE(t.u.getAckDueTime(), 0U);
}

TEST(CUDTTimers, AReaderThatFreesAFullBufferTellsTheSenderAtOnce) {
    for (const bool bbr : {false, true}) {
        SCOPED_TRACE(bbr);
        CUDTTestAccess t(bbr, 100, 32);  // room for 31 packets
        const bool off = false;
        t.u.setOpt(UDT_RCVSYN, &off, sizeof(off));
        const int full = t.u.getPayloadSize();
        for (int32_t seq = 100; seq < 131; ++seq) ASSERT_EQ(t.feedData(seq, 0, full), 0);
        t.setAckTimer(0);
        t.u.checkTimers();
        auto acks = t.take(CPacket::kAck);
        ASSERT_EQ(acks.size(), 1U);
        EXPECT_EQ(acks[0].words[3], 2U);  // full: the least a window may be
        int32_t number = acks[0].word1;

        // The sender, stopped by its window, sends nothing that would run the timers: the reader's
        // own read makes the ACK due, once the room has at least doubled.
        t.holdAckTimer();
        const struct {
            int packets_read;
            uint32_t room_told;  // 0: no ACK
        } reads[] = {{1, 0}, {2, 0}, {1, 4}, {2, 0}, {25, 31}};
        std::vector<uint8_t> buf(static_cast<size_t>(full));
        for (const auto& r : reads) {
            SCOPED_TRACE(r.packets_read);
            for (int i = 0; i < r.packets_read; ++i)
                ASSERT_EQ(t.u.recv(buf.data(), static_cast<int>(buf.size())), full);
            EXPECT_EQ(t.u.getAckDueTime(), r.room_told ? 1U : 0U);
            t.u.checkTimers();
            acks = t.take(CPacket::kAck);
            if (r.room_told == 0) {
                EXPECT_TRUE(acks.empty());
                continue;
            }
            ASSERT_EQ(acks.size(), 1U);
            EXPECT_EQ(acks[0].word1, number + 1);  // a full ACK of its own...
            EXPECT_EQ(acks[0].words[0], 131U);     // ...that acknowledges nothing new
            EXPECT_EQ(acks[0].words[3], r.room_told);
            number = acks[0].word1;
        }
    }
}

}  // namespace
}  // namespace VYX_UDT
