// The engine without a multiplexer: options, the handshake answer, the control packets it builds and
// its reaction to ACKs, NAKs, drop requests and data fed to it with a moved clock.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/clock.h"
#include "udt/clocked.h"
#include "udt/core.h"
#include "udt/core_access.h"
#include "udt/hooks.h"
#include "udt/seqno.h"
#include "udt/timer.h"
#include "udt/unit.h"

namespace VYX_UDT {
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
        // The receive units, MSS - 56 bytes, must hold a 48-byte handshake.
        {UDT_MSS, 103, 0, 5003},       {UDT_MSS, 104, 104, 0},
        {UDT_MSS, 1500, 1500, 0},      {UDT_FC, 10, 32, 0},
        {UDT_FC, 0, 0, 5003},          {UDT_FC, 1 << 20, 1 << 17, 0},
        {UDT_RCVBUF, 1, 32 * 1472, 0}, {UDT_SNDBUF, 0, 0, 5003},
        {UDT_SNDBUF, 1, 1472, 0},      {UDT_SNDBUF, 1472 * 100, 1472 * 100, 0},
        {UDT_SNDTIMEO, 100, 100, 0},   {UDT_MAXMSG, 1, 0, 5000},
        {UDT_STATE, 1, 0, 5000},       {static_cast<UDTOpt>(99), 1, 0, 5000},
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

TEST(CUDTOptions, BufferSizesInBytesStopAtTheLargestInt) {
    CUDT u;
    const auto set = [&](UDTOpt opt, int value) { u.setOpt(opt, &value, sizeof value); };
    const auto get = [&](UDTOpt opt) {
        int value = 0;
        int len = sizeof value;
        u.getOpt(opt, &value, len);
        return value;
    };
    // Sized in packets of a small MSS, read back in packets of a large one.
    set(UDT_MSS, 104);
    set(UDT_SNDBUF, 0x7FFFFFFF);
    set(UDT_FC, 1 << 17);
    set(UDT_RCVBUF, 0x7FFFFFFF);
    set(UDT_MSS, 65536);
    EXPECT_EQ(get(UDT_SNDBUF), 0x7FFFFFFF);
    EXPECT_EQ(get(UDT_RCVBUF), 0x7FFFFFFF);
}

// A factory whose clone can be held up, and which tells whether it was destroyed meanwhile.
struct CloneGate {
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false;
    const CCCVirtualFactory* cloning = nullptr;
    bool destroyed_while_cloning = false;
};

class GatedFactory final : public CCCVirtualFactory {
public:
    explicit GatedFactory(std::shared_ptr<CloneGate> gate) : m_Gate(std::move(gate)) {}
    ~GatedFactory() override {
        const std::lock_guard lock(m_Gate->lock);
        if (m_Gate->cloning == this) m_Gate->destroyed_while_cloning = true;
        m_Gate->changed.notify_all();
    }
    std::unique_ptr<CCC> create() const override { return std::make_unique<CUDTCC>(); }
    std::unique_ptr<CCCVirtualFactory> clone() const override {
        const std::shared_ptr<CloneGate> gate = m_Gate;  // this factory may be gone when the wait ends
        std::unique_lock lock(gate->lock);
        if (gate->hold) {
            gate->hold = false;
            gate->cloning = this;
            gate->changed.notify_all();
            // Ample time for a setOpt that does not wait for this copy to replace the factory.
            gate->changed.wait_for(lock, std::chrono::milliseconds(300),
                                   [&] { return gate->destroyed_while_cloning; });
            gate->cloning = nullptr;
        }
        return std::make_unique<GatedFactory>(gate);
    }

private:
    std::shared_ptr<CloneGate> m_Gate;
};

TEST(CUDTOptions, AnAcceptedConnectionCopiesItsListenerWhileNoOptionChanges) {
    const auto gate = std::make_shared<CloneGate>();
    const GatedFactory gated(gate);
    const CCCVirtualFactory* factory = &gated;
    CUDT listener;
    listener.setOpt(UDT_CC, &factory, sizeof factory);

    gate->hold = true;
    std::thread receive([&] { CUDT accepted(listener); });
    {
        std::unique_lock lock(gate->lock);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return !gate->hold; }));
    }
    // The application replaces the listener's factory while the copy clones it.
    const CCCFactory<CUDTCC> native;
    const CCCVirtualFactory* other = &native;
    listener.setOpt(UDT_CC, &other, sizeof other);
    receive.join();
    EXPECT_FALSE(gate->destroyed_while_cloning);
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
        int agreed_mss;  // both sides'
        int32_t window;
    } cases[] = {
        {99, 100, true, 0, 0},
        {100, 0, true, 0, 0},
        {100, 1, false, 100, 1},
        {1500, 8192, false, 1500, 8192},
        {9000, 8192, false, 1500, 8192},           // lowered to ours
        {1500, 0x7FFFFFFF, false, 1500, 1 << 17},  // clamped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mss << " " << c.flight);
        CUDTTestAccess t(false, CUDTTestAccess::Opened{});
        CHandShake hs = CUDTTestAccess::record(false, 1000);
        hs.m_iMSS = c.mss;
        hs.m_iFlightFlagSize = c.flight;
        if (c.refused) {
            EXPECT_THROW(t.accept(hs), CUDTException);
            EXPECT_FALSE(t.u.isConnected());
            continue;
        }
        t.accept(hs);
        EXPECT_TRUE(t.u.isConnected());
        EXPECT_EQ(t.answer.m_iMSS, c.agreed_mss);
        EXPECT_EQ(t.u.getMSS(), c.agreed_mss);
        EXPECT_EQ(t.u.getPayloadSize(), c.agreed_mss - 56);
        EXPECT_EQ(t.flowWindow(), c.window);
    }
}

// The caller's side of the same checks, and every answer that must not connect: a non-blocking connect
// learns of them only from the receive thread, which calls processConnectResponse.
TEST(CUDTSetup, OnlyTheListenersAnswerConnectsANonBlockingCaller) {
    const struct {
        const char* what;
        int size;
        int32_t type;
        bool right_isn;
        int mss;
        int result;
        int failure;  // the error a blocking connect would throw, 0: still connecting
    } cases[] = {
        {"answer", 48, -1, true, 1500, 0, 0},
        {"larger MSS", 48, -1, true, 9000, 0, 0},
        {"short record", 47, -1, true, 1500, -1, 0},
        {"rendezvous answer", 48, -2, true, 1500, -1, 0},
        {"rejection", 48, 1002, true, 1500, -1, CUDTException::ECONNREJ},
        {"wrong ISN", 48, -1, false, 1500, -1, CUDTException::ESECFAIL},
        {"tiny MSS", 48, -1, true, 99, -1, CUDTException::ECONNREJ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CUDTTestAccess t(false, CUDTTestAccess::Opened{});
        t.connect();
        ASSERT_EQ(t.sent.size(), 1U);
        // An answer may come while the request is still on its way out.
        EXPECT_TRUE(t.sent[0].connecting);
        const int32_t isn = t.request().m_iISN;

        CHandShake cookie = t.request();
        cookie.m_iCookie = 0x1234;
        EXPECT_EQ(t.respond(cookie), 1);
        EXPECT_EQ(t.request().m_iCookie, 0x1234);
        EXPECT_EQ(t.request().m_iReqType, -1);

        CHandShake hs = CUDTTestAccess::record(false, c.right_isn ? isn : CSeqNo::incseq(isn), c.type);
        hs.m_iMSS = c.mss;
        EXPECT_EQ(t.respond(hs, c.size), c.result);
        EXPECT_EQ(t.u.isConnected(), c.result == 0);
        EXPECT_EQ(t.u.isConnecting(), c.result != 0 && c.failure == 0);
        EXPECT_EQ(t.connectFailure(), c.failure);
        // A failed non-blocking connect shows as a broken socket.
        EXPECT_EQ(t.u.isBroken(), c.failure != 0);
        if (c.result == 0) {
            EXPECT_EQ(t.u.getMSS(), 1500);
        }
    }
}

TEST(CUDTSetup, ARendezvousPeerConnectsOnlyOnItsRequestOrAnswer) {
    const struct {
        int32_t type;
        int result;
        int failure;
    } cases[] = {
        {1, -1, 0},  // a listener's cookie reply
        {5, -1, 0}, {1002, -1, CUDTException::ECONNREJ}, {-1, 0, 0}, {-2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        CUDTTestAccess t(false, CUDTTestAccess::Opened{});
        const bool on = true;
        t.u.setOpt(UDT_RENDEZVOUS, &on, sizeof(on));
        t.connect();
        // The peer's own request turns ours into an answer.
        EXPECT_EQ(t.respond(CUDTTestAccess::record(false, 5000, 0)), 1);
        EXPECT_EQ(t.request().m_iReqType, -1);
        EXPECT_EQ(t.respond(CUDTTestAccess::record(false, 5000, c.type)), c.result);
        EXPECT_EQ(t.u.isConnected(), c.result == 0);
        EXPECT_EQ(t.connectFailure(), c.failure);
        EXPECT_EQ(t.u.isConnecting(), c.result != 0 && c.failure == 0);
    }
}

TEST(CUDTSetup, ARecordWhoseISNIsNoSequenceNumberIsNoAnswer) {
    CUDTTestAccess t(false, CUDTTestAccess::Opened{});
    const bool on = true;
    t.u.setOpt(UDT_RENDEZVOUS, &on, sizeof(on));
    t.connect();
    EXPECT_EQ(t.respond(CUDTTestAccess::record(false, static_cast<int32_t>(0x80000005), 0)), -1);
    EXPECT_EQ(t.request().m_iReqType, 0);
    EXPECT_EQ(t.respond(CUDTTestAccess::record(false, static_cast<int32_t>(0x80000005), -2)), -1);
    EXPECT_FALSE(t.u.isConnected());
    EXPECT_TRUE(t.u.isConnecting());
}

TEST(CUDTSetup, BuffersThatCannotBeMadeFailTheConnectWithNoBuffer) {
    CUDTTestAccess t(false, CUDTTestAccess::Opened{});
    t.connect();
    t.dropUnits();
    EXPECT_EQ(t.respond(CUDTTestAccess::record(false, t.request().m_iISN, -1)), -1);
    EXPECT_FALSE(t.u.isConnected());
    EXPECT_FALSE(t.u.isConnecting());
    EXPECT_EQ(t.connectFailure(), CUDTException::ENOBUF);
}

TEST(CUDTSetup, BothSidesRunBBROnlyWhenBothOfferIt) {
    for (const bool peer_bbr : {false, true}) {
        SCOPED_TRACE(peer_bbr);
        CUDTTestAccess t(true, CUDTTestAccess::Opened{});
        t.connect();
        EXPECT_EQ(t.sent[0].words[0], 356U);
        ASSERT_EQ(t.respond(CUDTTestAccess::record(peer_bbr, t.request().m_iISN, -1)), 0);
        CCC* cc = nullptr;
        int len = sizeof(cc);
        t.u.getOpt(UDT_CC, &cc, len);
        ASSERT_NE(cc, nullptr);
        EXPECT_EQ(cc->getType(), peer_bbr ? 2 : 1);
    }
}

std::vector<std::string> g_log;
void record_log(const char* text, int length) {
    g_log.emplace_back(text, static_cast<size_t>(length));
}

bool logged(const char* part) {
    for (const auto& line : g_log)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// The listener answers into the request's own datagram: the tests keep the datagram, and read the answer
// from it.
TEST(CUDTListener, AnswersWithACookieOfThisMinuteOrTheLast) {
    udt_log_hook = record_log;
    g_log.clear();
    CUDTTestAccess t(false, CUDTTestAccess::Opened{});  // BBR off
    const vyx::vyx_sock_addr_t from = CUDTTestAccess::peer();

    // A caller that offers BBR, tagged, with a time stamp of its own.
    CHandShake request = CUDTTestAccess::record(true, 5000, 1);
    request.m_iVersion = 356;
    CUDTTestAccess::Handshake asked(request);
    asked.packet.setTag(0xCAFE);
    asked.packet.m_iTimeStamp = 12345;
    EXPECT_EQ(t.u.processListenHandshake(from, asked.packet), 1);
    ASSERT_EQ(t.sent.size(), 1U);
    const auto reply = t.sent[0];
    EXPECT_EQ(reply.type, CPacket::kHandShake);
    EXPECT_EQ(reply.dest, 77);
    EXPECT_EQ(reply.stamp, 0);
    EXPECT_TRUE(reply.tagged);
    EXPECT_EQ(reply.tag, 0xCAFEU);
    ASSERT_EQ(reply.words.size(), 12U);
    EXPECT_EQ(reply.words[0], 100U);  // the listener's version
    EXPECT_EQ(reply.words[5], 1U);
    const int32_t cookie = static_cast<int32_t>(reply.words[7]);
    EXPECT_TRUE(logged("Listen, Create cookie. dest_id=77, src_id=77"));

    // The second request of a datagram socket: past the cookie, the listener of streams refuses it.
    const auto second = [&](int32_t with_cookie, int size = 48) {
        t.sent.clear();
        CHandShake hs = CUDTTestAccess::record(true, 5000, -1);
        hs.m_iType = 2;
        hs.m_iCookie = with_cookie;
        CUDTTestAccess::Handshake h(hs, size);
        t.u.processListenHandshake(from, h.packet);
        return t.sent.empty() ? 0 : static_cast<int32_t>(t.sent[0].words[5]);
    };
    EXPECT_EQ(second(cookie), 1002);
    EXPECT_EQ(t.sent[0].words[0], 100U);
    EXPECT_EQ(second(cookie ^ 1), 0);
    EXPECT_TRUE(logged("Listen, Error: Invalid cookie. dest_id=77, src_id=77"));
    EXPECT_EQ(second(cookie, 47), 0);
    EXPECT_EQ(second(cookie, 49), 0);

    vyx::vyx_clock_shift(60'000);
    g_log.clear();
    EXPECT_EQ(second(cookie), 1002);  // last minute's
    EXPECT_FALSE(logged("Invalid cookie"));
    vyx::vyx_clock_shift(60'000);
    EXPECT_EQ(second(cookie), 0);  // two minutes old
    EXPECT_TRUE(logged("Invalid cookie"));

    // A record whose ISN is no sequence number gets no cookie.
    t.sent.clear();
    CUDTTestAccess::Handshake bad(CUDTTestAccess::record(true, static_cast<int32_t>(0x80000000), 1));
    t.u.processListenHandshake(from, bad.packet);
    EXPECT_TRUE(t.sent.empty());
    udt_log_hook = nullptr;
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
        EXPECT_EQ(acks[0].stamp, 0);
        // The room left once the two packets acknowledged are the reader's: the peer's window starts
        // after them.
        EXPECT_EQ(acks[0].words[3], 8192U - 1 - 2);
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

TEST(CUDTControl, APeerThatOffersAWindowOfOneGetsOne) {
    CUDTTestAccess t(false, CUDTTestAccess::Opened{});
    CHandShake hs = CUDTTestAccess::record(false, 100);
    hs.m_iFlightFlagSize = 1;
    t.accept(hs);
    t.sendData(1);
    for (const uint32_t room : {0U, 2U, 100U}) {
        SCOPED_TRACE(room);
        t.feedCtrl(CPacket::kAck, 1, {101, 1000, 100, room});
        EXPECT_EQ(t.flowWindow(), 1);
    }
}

// A number with bit 31 set where a sequence number is due: the window below crosses the wrap, where
// such a word would pass the checks of the sent range and then stand for a loss list's empty slot.
TEST(CUDTControl, AWordWithBit31WhereASequenceIsDueDropsThePacket) {
    for (const bool bbr : {false, true}) {
        SCOPED_TRACE(bbr);
        CUDTTestAccess t(bbr, 0x7FFFFFF0);
        t.openWindow(100);
        t.sendData(20);  // 0x7FFFFFF0 .. 3
        ASSERT_EQ(t.sndCurr(), 3);
        const std::vector<uint32_t> rates = {0, 10, 0, 1000, 2, 11};
        const auto nak = [&](std::vector<uint32_t> list) {
            if (bbr) list.insert(list.begin(), rates.begin(), rates.end());
            t.feedCtrl(CPacket::kNak, 0, list);
        };
        nak({0xFFFFFFF5, 0xFFFFFFFF});
        EXPECT_EQ(t.lossLength(), 0);
        EXPECT_EQ(t.nextLost(), -1);
        t.feedCtrl(CPacket::kAck, 0, {0xFFFFFFFF});
        std::vector<uint32_t> full = {0xFFFFFFFF, 1000, 100, 100};
        if (bbr) full.resize(12);
        t.feedCtrl(CPacket::kAck, 1, full);
        EXPECT_EQ(t.sndLastAck(), 0x7FFFFFF0);
        EXPECT_EQ(t.sndLastDataAck(), 0x7FFFFFF0);
        EXPECT_FALSE(t.u.isBroken());

        // The same reports with proper numbers take effect.
        nak({0xFFFFFFF5, 0x7FFFFFFF});
        EXPECT_EQ(t.lossLength(), 11);
        t.feedCtrl(CPacket::kAck, 0, {2});
        EXPECT_EQ(t.sndLastAck(), 2);
    }
}

TEST(CUDTControl, PeerWordsCannotOverflowTheEstimates) {
    CUDTTestAccess t(false, 100);
    t.sendData(3);
    t.feedCtrl(CPacket::kAck, 1, {101, 0x7FFFFFFF, 0xFFFFFFFF, 8000, 0x7FFFFFFF, 0x7FFFFFFF});
    EXPECT_GT(t.rtt(), 0);
    EXPECT_LE(t.rtt(), 1'000'000);
    EXPECT_GT(t.rttVar(), 0);
    EXPECT_LE(t.rttVar(), 1'000'000);
    EXPECT_GT(t.deliveryRate(), 0);
    EXPECT_GT(t.bandwidth(), 0);

    // The controller's window, whatever it holds, gives a window within the flow window.
    const struct {
        double window;
        int expected;
    } cases[] = {{1e12, 8000}, {std::nan(""), 8000}, {100.7, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        t.openWindow(c.window);
        EXPECT_EQ(t.u.getCwnd(), c.expected);
    }
    t.openWindow(-1e12);
    EXPECT_LE(t.u.getCwnd(), 0);
}

TEST(CUDTTimers, ASilentPeerIsNoticedWithinMinutesWhateverRTTItReported) {
    CUDTTestAccess t(false, 100);
    t.sendData(3);
    t.feedCtrl(CPacket::kAck, 1, {101, 0x10000000, 0, 100});  // a round trip of 268 s
    int64_t waited_ms = 0;
    while (!t.u.isBroken() && waited_ms < 10 * 60'000) {
        vyx::vyx_clock_shift(100);
        waited_ms += 100;
        t.u.checkTimers();
    }
    EXPECT_TRUE(t.u.isBroken());
}

TEST(CUDTTimers, TheNthExpiryWaitsNRoundTripsAndOneSynInterval) {
    // RTT 100 ms and variance 50 ms, from the start: the tenth expiry comes 10 x 300 + 10 ms after the
    // ninth, not 10 x 310.
    CUDTTestAccess t(false, 100);
    t.sent.clear();
    for (int i = 1; i < 10; ++i) {
        vyx::vyx_clock_shift(10'000);
        t.u.checkTimers();
        ASSERT_EQ(t.take(CPacket::kKeepAlive).size(), 1U);
    }
    vyx::vyx_clock_shift(2960);
    t.u.checkTimers();
    EXPECT_EQ(t.take(CPacket::kKeepAlive).size(), 0U);
    vyx::vyx_clock_shift(100);
    t.u.checkTimers();
    EXPECT_EQ(t.take(CPacket::kKeepAlive).size(), 1U);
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

// With a flight flag of 100 the loss list holds 100 numbers, though the buffer has room for more: a
// packet beyond the list's reach is dropped, so that the gap before it is not acknowledged.
TEST(CUDTControl, APacketBeyondTheLossListsReachIsDropped) {
    CUDTTestAccess t(false, CUDTTestAccess::Opened{});
    const int flight = 100;
    t.u.setOpt(UDT_FC, &flight, sizeof(flight));
    t.accept(CUDTTestAccess::record(false, 100));
    EXPECT_EQ(t.answer.m_iFlightFlagSize, 100);
    EXPECT_EQ(t.feedData(100), 0);
    EXPECT_EQ(t.feedData(102), 0);
    EXPECT_EQ(t.feedData(350), -1);
    EXPECT_EQ(t.feedData(199), 0);  // the last the list can reach
    EXPECT_EQ(t.feedData(101), 0);
    t.sent.clear();
    vyx::vyx_clock_shift(20);
    t.u.checkTimers();
    const auto acks = t.take(CPacket::kAck);
    ASSERT_EQ(acks.size(), 1U);
    EXPECT_EQ(acks[0].words[0], 103U);
}

TEST(CUDTSetup, ControlPacketsCarryATimeStampOfZero) {
    CUDTTestAccess t(false, 100);
    vyx::vyx_clock_shift(5);
    t.sent.clear();
    t.u.close();
    const auto shutdown = t.take(CPacket::kShutdown);
    ASSERT_EQ(shutdown.size(), 1U);
    EXPECT_EQ(shutdown[0].stamp, 0);
    EXPECT_EQ(shutdown[0].dest, 77);
}

TEST(CUDTData, ASendTakesWhatTheSendBufferHasRoomFor) {
    const struct {
        int small_mss;  // the MSS when the send buffer is sized, 1500 when it opens
        int sndbuf;
        int taken;
    } cases[] = {
        {1500, 1, 1444},           // one packet at least: the send never waits for room for ever
        {104, 114'000'000, 3000},  // 1500000 packets of 1444 bytes: more than an int counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sndbuf);
        CUDTTestAccess t(false, 100, [&](CUDT& u) {
            const int mss = 1500;
            u.setOpt(UDT_MSS, &c.small_mss, sizeof c.small_mss);
            u.setOpt(UDT_SNDBUF, &c.sndbuf, sizeof c.sndbuf);
            u.setOpt(UDT_MSS, &mss, sizeof mss);
        });
        const std::vector<uint8_t> data(3000, 7);
        EXPECT_EQ(t.u.send(data.data(), static_cast<int>(data.size()), nullptr), c.taken);
    }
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
