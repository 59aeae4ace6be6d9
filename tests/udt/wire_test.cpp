// The engine's datagrams as they go on the wire, and what it makes of datagrams that come off it, against
// bytes written out by hand: every control form and a data packet, with either controller, tagged and
// untagged. The datagrams cross a real channel, so that the prefix and the byte order are the wire's.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/clock.h"
#include "platform/socket.h"
#include "support/support.h"
#include "udt/channel.h"
#include "udt/core.h"
#include "udt/core_access.h"
#include "udt/hooks.h"

namespace VYX_UDT {
namespace {

using vyx::test::hex;
using vyx::test::to_hex;

constexpr int32_t kIsn = 0x01020304;  // its low bits start no probe pair
constexpr uint32_t kTag = 0xA1B2C3D4;
constexpr uint64_t kStart = 0x10'0000'0000;

// The protocol's microseconds, moved by hand: time stamps and rate blocks come out as written.
std::atomic<uint64_t> g_now_us = kStart;
uint64_t test_clock() {
    return g_now_us;
}

using vyx::test::loopback;

// The 12 bytes before the header: prefix, the length of what follows it, and the tag word.
std::string prefix(bool tagged, const char* length) {
    return std::string(tagged ? "01 09 02 FF " : "01 00 02 FF ") + length +
           (tagged ? " A1B2C3D4 " : " 00000000 ");
}

// A channel, and a plain UDP socket on the far side of it.
class Wire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vyx::platform::sockets_startup(), 0);
        peer_ = vyx::platform::socket_open(vyx::AddressFamily::kIpv4, vyx::SocketType::kDatagram, 0);
        ASSERT_NE(peer_, vyx::kNoHandle);
        ASSERT_EQ(vyx::platform::socket_bind(peer_, loopback()), 0);
        ASSERT_EQ(vyx::platform::socket_local_address(peer_, peer_address_), 0);
        const auto address = loopback();
        channel_.open(&address);
        ASSERT_TRUE(channel_.getSockAddr(channel_address_));
        g_now_us = kStart;
        udt_clock_hook = test_clock;
    }

    void TearDown() override {
        udt_clock_hook = nullptr;
        vyx::platform::socket_close(peer_);
    }

    // The datagram that `packet` makes on the wire.
    std::string onWire(CPacket& packet) {
        const int sent = channel_.sendto(peer_address_, packet);
        std::array<uint8_t, 2048> datagram;
        int received = 0;
        EXPECT_TRUE(vyx::test::eventually([&] {
            received = vyx::platform::socket_receive(peer_, datagram, 0, nullptr);
            return received != 0;
        }));
        EXPECT_EQ(sent, received);
        return to_hex(std::span(datagram).first(static_cast<size_t>(std::max(received, 0))));
    }

    // `datagram` through the channel into `unit`, as the receive queue reads it.
    void offWire(const std::string& datagram, CPacket& unit) {
        const vyx::test::Bytes bytes = hex(datagram);
        const vyx::ByteView piece = bytes;
        ASSERT_EQ(vyx::platform::socket_send(peer_, {&piece, 1}, &channel_address_),
                  static_cast<int>(bytes.size()));
        unit.m_pcData = unit_buffer_.data();
        EXPECT_TRUE(vyx::test::eventually([&] {
            unit.setLength(static_cast<int>(unit_buffer_.size()));
            vyx::vyx_sock_addr_t from;
            return channel_.recvfrom(from, unit) >= 0;
        }));
    }

private:
    vyx::SocketHandle peer_ = vyx::kNoHandle;
    vyx::vyx_sock_addr_t peer_address_, channel_address_;
    CChannel channel_;
    std::array<uint8_t, 2048> unit_buffer_{};
};

// The last packet of `type` that the engine sent.
std::shared_ptr<CPacket> last(CUDTTestAccess& t, int type) {
    for (auto it = t.sent.rbegin(); it != t.sent.rend(); ++it)
        if (it->type == type) return it->packet;
    return nullptr;
}

TEST_F(Wire, TheEngineSendsEachFormAsWrittenHere) {
    using Make = std::function<std::shared_ptr<CPacket>(CUDTTestAccess&)>;
    const auto sent = [](int type, std::function<void(CUDTTestAccess&)> act = nullptr) -> Make {
        return [=](CUDTTestAccess& t) {
            if (act) act(t);
            return last(t, type);
        };
    };
    // Two packets of one message each, the second then acknowledged with the first.
    const auto two_received = [](CUDTTestAccess& t) {
        ASSERT_EQ(t.feedData(kIsn), 0);
        ASSERT_EQ(t.feedData(kIsn + 1), 0);
    };
    const struct {
        const char* what;
        bool bbr;
        Make make;
        const char* length;  // of what follows the prefix's length field
        const char* rest;    // header and payload
    } cases[] = {
        // Version, socket type, ISN, MSS, flight flag size, request type, socket id, cookie, and the
        // address the peer was seen at, its four bytes as a little-endian word.
        {"the answer to a connection request", false, sent(CPacket::kHandShake), "00000044",
         "80000000 00000000 00000000 0000004D"
         "00000064 00000001 01020304 000005DC 00002000 FFFFFFFF 00ABCDEF 00000000"
         "0100007F 00000000 00000000 00000000"},
        {"the answer to a connection request, offering BBR", true, sent(CPacket::kHandShake), "00000044",
         "80000000 00000000 00000000 0000004D"
         "00000164 00000001 01020304 000005DC 00002000 FFFFFFFF 00ABCDEF 00000000"
         "0100007F 00000000 00000000 00000000"},
        // Its own sizes, its ISN and socket id, and nothing else.
        {"the answer to a repeated request", false,
         sent(CPacket::kHandShake,
              [](CUDTTestAccess& t) {
                  std::vector<uint32_t> request(12, 0);
                  request[0] = 100;
                  request[1] = 1;
                  request[5] = 1;
                  t.feedCtrl(CPacket::kHandShake, 0, request);
              }),
         "00000044",
         "80000000 00000000 00000000 0000004D"
         "00000064 00000000 01020304 000005DC 00006400 FFFFFFFF 00ABCDEF 00000000"
         "00000000 00000000 00000000 00000000"},
        // ACK number 1: the next sequence expected, RTT and its variance (the first guesses), the free
        // room, and the arrival speed and link capacity in packets per second: 0, as two packets measure
        // neither.
        {"a full ACK with the rates", false,
         sent(CPacket::kAck,
              [&](CUDTTestAccess& t) {
                  two_received(t);
                  t.u.checkTimers();
              }),
         "0000002C",
         "80020000 00000001 00000000 0000004D"
         "01020306 000186A0 0000C350 00001FFD 00000000 00000000"},
        {"a full ACK", false,
         sent(CPacket::kAck,
              [&](CUDTTestAccess& t) {
                  t.shortAcks();
                  two_received(t);
                  t.u.checkTimers();
              }),
         "00000024",
         "80020000 00000001 00000000 0000004D"
         "01020306 000186A0 0000C350 00001FFD"},
        // No RTT sample yet, two reserved words, then the rate block: packets received and the
        // microseconds since the start (64 bits each), the largest sequence received, and no loss.
        {"a BBR ACK", true,
         sent(CPacket::kAck,
              [&](CUDTTestAccess& t) {
                  two_received(t);
                  g_now_us += 0x1'0000'0020;
                  t.u.checkTimers();
              }),
         "00000044",
         "80020000 00000001 00000000 0000004D"
         "01020306 00000000 0000C350 00001FFD 00000000 00000000"
         "00000000 00000002 00000001 00000020 01020305 00000000"},
        {"a light ACK", false,
         sent(CPacket::kAck,
              [&](CUDTTestAccess& t) {
                  two_received(t);
                  t.u.sendCtrl(CPacket::kAck, nullptr, nullptr, CPacket::kLightAckSize);
              }),
         "00000018", "80020000 00000000 00000000 0000004D 01020306"},
        {"an ACK2", false,
         sent(CPacket::kAck2,
              [](CUDTTestAccess& t) {
                  g_now_us += 20'000;  // past the interval that spaces ACK2s
                  t.feedCtrl(CPacket::kAck, 5, {kIsn, 1000, 100, 100});
              }),
         "00000018", "80060000 00000005 00000000 0000004D 00000000"},
        // A range: its first sequence with bit 31 set, then its last.
        {"a loss report", false,
         sent(CPacket::kNak,
              [](CUDTTestAccess& t) {
                  ASSERT_EQ(t.feedData(kIsn), 0);
                  ASSERT_EQ(t.feedData(kIsn + 3), 0);
              }),
         "0000001C", "80030000 00000000 00000000 0000004D 81020305 01020306"},
        {"a loss report of one packet", false,
         sent(CPacket::kNak,
              [](CUDTTestAccess& t) {
                  ASSERT_EQ(t.feedData(kIsn), 0);
                  ASSERT_EQ(t.feedData(kIsn + 2), 0);
              }),
         "00000018", "80030000 00000000 00000000 0000004D 01020305"},
        // The rate block first, with the losses counted in its last word.
        {"a BBR loss report", true,
         sent(CPacket::kNak,
              [](CUDTTestAccess& t) {
                  ASSERT_EQ(t.feedData(kIsn), 0);
                  g_now_us += 0x100;
                  ASSERT_EQ(t.feedData(kIsn + 3), 0);
              }),
         "00000034",
         "80030000 00000000 00000000 0000004D"
         "00000000 00000002 00000000 00000100 01020307 00000002 81020305 01020306"},
        {"a keep-alive", false,
         sent(CPacket::kKeepAlive,
              [](CUDTTestAccess& t) {
                  vyx::vyx_clock_shift(1000);  // past the retransmission timer, with nothing to send
                  t.u.checkTimers();
              }),
         "00000018", "80010000 00000000 00000000 0000004D 00000000"},
        {"a shutdown", false,
         sent(CPacket::kShutdown,
              [](CUDTTestAccess& t) {
                  g_now_us += 0x1234;  // a control packet carries no time stamp
                  t.u.close();
              }),
         "00000018", "80050000 00000000 00000000 0000004D 00000000"},
        // The message word of the dropped message, then its first and last sequence.
        {"a message drop request", false,
         sent(CPacket::kMsgDropRequest,
              [](CUDTTestAccess& t) {
                  const int32_t message = static_cast<int32_t>(0xC0000005);
                  uint32_t range[2] = {kIsn, kIsn};
                  t.u.sendCtrl(CPacket::kMsgDropRequest, &message, range, sizeof range);
              }),
         "0000001C", "80070000 C0000005 00000000 0000004D 01020304 01020304"},
        // The sequence, the message word (first and last packet of message 1), the microseconds since
        // the start, the peer's socket id, and the data.
        {"a data packet", false,
         [](CUDTTestAccess& t) {
             const uint8_t abc[] = {'a', 'b', 'c'};
             EXPECT_EQ(t.u.send(abc, 3, nullptr), 3);
             g_now_us += 0x10203;
             auto packet = std::make_shared<CPacket>();
             EXPECT_EQ(t.pack(*packet), 3);
             return packet;
         },
         "00000017", "01020304 C0000001 00010203 0000004D 'abc'"},
    };
    for (const auto& c : cases) {
        for (const bool tagged : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (tagged ? ", tagged" : ""));
            g_now_us = kStart;
            CUDTTestAccess t(c.bbr, kIsn, 8192, tagged ? std::optional(kTag) : std::nullopt);
            const std::shared_ptr<CPacket> packet = c.make(t);
            ASSERT_NE(packet, nullptr);
            EXPECT_EQ(onWire(*packet), to_hex(hex(prefix(tagged, c.length) + c.rest)));
        }
    }
}

TEST_F(Wire, TheEngineActsOnEachFormAsReadHere) {
    for (const bool tagged : {false, true}) {
        SCOPED_TRACE(tagged);
        // Received datagrams are never compared with a tag.
        const auto datagram = [&](const char* length, const char* rest) {
            return prefix(tagged, length) + rest;
        };
        CPacket unit;
        {
            SCOPED_TRACE("a full ACK with the rates");
            CUDTTestAccess t(false, kIsn);
            t.sendData(3);
            g_now_us += 20'000;  // past the interval that spaces ACK2s
            // ACK 7 of all three packets: RTT 20000, variance 5000, room 1000, 800 and 1600 packets/s.
            offWire(datagram("0000002C",
                             "80020000 00000007 00000000 00ABCDEF"
                             "01020307 00004E20 00001388 000003E8 00000320 00000640"),
                    unit);
            t.u.processCtrl(unit);
            EXPECT_EQ(t.sndLastAck(), kIsn + 3);
            EXPECT_EQ(t.sndLastDataAck(), kIsn + 3);
            EXPECT_EQ(t.flowWindow(), 1000);
            // Each estimate moves an eighth of the way (the variance a quarter) from its first guess,
            // the arrival speed from none.
            EXPECT_EQ(t.rtt(), (7 * 100000 + 20000) / 8);
            EXPECT_EQ(t.rttVar(), (3 * 50000 + 80000) / 4);
            EXPECT_EQ(t.deliveryRate(), 800 / 8);
            EXPECT_EQ(t.bandwidth(), (7 * 1 + 1600) / 8);
            const auto ack2 = last(t, CPacket::kAck2);
            ASSERT_NE(ack2, nullptr);
            EXPECT_EQ(onWire(*ack2), to_hex(hex(prefix(false, "00000018") +
                                                "80060000 00000007 00000000 0000004D 00000000")));
        }
        {
            SCOPED_TRACE("a light ACK");
            CUDTTestAccess t(false, kIsn);
            t.sendData(3);
            offWire(datagram("00000018", "80020000 00000000 00000000 00ABCDEF 01020306"), unit);
            t.u.processCtrl(unit);
            EXPECT_EQ(t.sndLastAck(), kIsn + 2);
            EXPECT_EQ(t.sndLastDataAck(), kIsn);  // nothing released
            EXPECT_EQ(t.flowWindow(), 8192 - 2);  // the window does not move on with it
            EXPECT_EQ(last(t, CPacket::kAck2), nullptr);
        }
        {
            SCOPED_TRACE("a BBR ACK");
            CUDTTestAccess t(true, kIsn);
            t.openWindow(100);
            t.sendData(3);
            g_now_us += 20'000;
            // ACK 9: RTT sample 30000, room 500; the peer has received three packets.
            offWire(datagram("00000044",
                             "80020000 00000009 00000000 00ABCDEF"
                             "01020307 00007530 00001B58 000001F4 00000000 00000000"
                             "00000000 00000003 00000000 00004000 01020306 00000000"),
                    unit);
            t.u.processCtrl(unit);
            EXPECT_EQ(t.sndLastDataAck(), kIsn + 3);
            EXPECT_EQ(t.flowWindow(), 500);
            EXPECT_EQ(t.lastRTTSample(), 30000);
            EXPECT_EQ(t.rtt(), (7 * 100000 + 30000) / 8);
            EXPECT_EQ(t.delivered(), 3U);
            const auto ack2 = last(t, CPacket::kAck2);
            ASSERT_NE(ack2, nullptr);
            EXPECT_EQ(ack2->getAckSeqNo(), 9);
        }
        {
            SCOPED_TRACE("a loss report");
            CUDTTestAccess t(false, kIsn);
            t.sendData(6);
            offWire(datagram("00000020", "80030000 00000000 00000000 00ABCDEF 81020305 01020306 01020308"),
                    unit);
            t.u.processCtrl(unit);
            EXPECT_FALSE(t.u.isBroken());
            EXPECT_EQ(t.lost(), (std::vector<int32_t>{kIsn + 1, kIsn + 2, kIsn + 4}));
        }
        {
            SCOPED_TRACE("a BBR loss report");
            CUDTTestAccess t(true, kIsn);
            t.openWindow(100);  // past BBR's start-up window
            t.sendData(6);
            // Three received, up to the sixth packet; three lost: the second, third and fifth.
            offWire(datagram("00000038",
                             "80030000 00000000 00000000 00ABCDEF"
                             "00000000 00000003 00000000 00004000 01020309 00000003"
                             "81020305 01020306 01020308"),
                    unit);
            t.u.processCtrl(unit);
            EXPECT_FALSE(t.u.isBroken());
            EXPECT_EQ(t.lost(), (std::vector<int32_t>{kIsn + 1, kIsn + 2, kIsn + 4}));
            // The packets between and after the losses are known to have arrived.
            for (int offset = 0; offset < 6; ++offset) {
                SCOPED_TRACE(offset);
                EXPECT_EQ(t.record(offset)->m_bReported, offset == 3 || offset == 5);
            }
        }
    }
}

}  // namespace
}  // namespace VYX_UDT
