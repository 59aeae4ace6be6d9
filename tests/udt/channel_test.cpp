// The channel against hand-written datagrams, over real sockets on the loopback interface.
#include "udt/channel.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/socket.h"
#include "support/support.h"
#include "udt/exception.h"
#include "udt/hooks.h"
#include "udt/ip_address.h"

namespace VYX_UDT {
namespace {

using vyx::test::Bytes;
using vyx::test::hex;
using vyx::test::to_hex;

constexpr int kCapacity = 1444;

using vyx::test::loopback;

struct Foreign {
    Bytes data;
    vyx::vyx_sock_addr_t from;
    int address_length;
    vyx::SocketHandle socket;
};

std::mutex g_foreign_lock;
std::vector<Foreign> g_foreign;

void record_foreign(vyx::SocketHandle socket, const uint8_t* data, int length,
                    const vyx::vyx_sock_addr_t& from, int address_length) {
    std::lock_guard lock(g_foreign_lock);
    g_foreign.push_back({Bytes(data, data + length), from, address_length, socket});
}

std::vector<Foreign> foreign() {
    std::lock_guard lock(g_foreign_lock);
    return g_foreign;
}

// A plain UDP socket that plays the peer, and the channel under test.
class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        g_foreign.clear();
        ASSERT_EQ(vyx::platform::sockets_startup(), 0);  // Windows wants it before any socket
        peer = vyx::platform::socket_open(vyx::AddressFamily::kIpv4, vyx::SocketType::kDatagram, 0);
        ASSERT_NE(peer, vyx::kNoHandle);
        ASSERT_EQ(vyx::platform::socket_bind(peer, loopback()), 0);
        ASSERT_EQ(vyx::platform::socket_local_address(peer, peer_address), 0);
        const auto address = loopback();
        channel.open(&address);
        ASSERT_TRUE(channel.getSockAddr(channel_address));
        EXPECT_NE(channel_address.port, 0);
        unit.m_pcData = unit_buffer.data();
    }

    void TearDown() override {
        udt_custom_data_hook = nullptr;
        vyx::platform::socket_close(peer);
    }

    // What the channel put on the wire.
    std::string sent_by_channel(CPacket& packet) {
        const int sent = channel.sendto(peer_address, packet);
        std::array<uint8_t, 4096> datagram;
        int received = 0;
        EXPECT_TRUE(vyx::test::eventually([&] {
            received = vyx::platform::socket_receive(peer, datagram, 0, nullptr);
            return received != 0;
        }));
        EXPECT_EQ(sent, received);
        return to_hex(std::span(datagram).first(static_cast<size_t>(std::max(received, 0))));
    }

    void send_to_channel(const Bytes& datagram) {
        const vyx::ByteView piece = datagram;
        ASSERT_EQ(vyx::platform::socket_send(peer, {&piece, 1}, &channel_address),
                  static_cast<int>(datagram.size()));
    }

    // The next result other than "nothing": a packet's length, or -1 once a foreign datagram is handed on.
    int receive(int capacity = kCapacity) {
        const size_t handed = foreign().size();
        int result = -1;
        EXPECT_TRUE(vyx::test::eventually([&] {
            unit.setLength(capacity);
            vyx::vyx_sock_addr_t from;
            result = channel.recvfrom(from, unit);
            if (result != -1) {
                EXPECT_EQ(from, peer_address);
            }
            return result != -1 || foreign().size() > handed;
        }));
        return result;
    }

    vyx::SocketHandle peer = vyx::kNoHandle;
    vyx::vyx_sock_addr_t peer_address, channel_address;
    CChannel channel;
    std::array<uint8_t, 4096> unit_buffer{};
    CPacket unit;
};

TEST_F(Channel, SendsAHandshakeInNetworkOrder) {
    CHandShake hs;
    hs.m_iVersion = 356;
    hs.m_iType = 1;
    hs.m_iISN = 0x01020304;
    hs.m_iMSS = 1500;
    hs.m_iFlightFlagSize = 25600;
    hs.m_iReqType = 1;
    hs.m_iID = 0x0A0B0C0D;
    hs.m_iCookie = 0;
    CIPAddress::ntop(loopback(), hs.m_piPeerIP, vyx::AddressFamily::kIpv4);
    std::array<uint8_t, 48> record;
    int size = 0;
    ASSERT_EQ(hs.serialize(record, size), 0);

    CPacket packet;
    packet.pack(CPacket::kHandShake, nullptr, record.data(), size);
    packet.m_iID = 0;
    EXPECT_EQ(sent_by_channel(packet), to_hex(hex("01 00 02 FF 00000044  00000000"
                                                  "80000000 00000000 00000000 00000000"
                                                  "00000164 00000001 01020304 000005DC 00006400 00000001"
                                                  "0A0B0C0D 00000000 0100007F 00000000 00000000 00000000")));
}

TEST_F(Channel, SendsTaggedAndUntaggedControlAndDataPackets) {
    int32_t ack_words[4] = {100, 20000, 5000, 8190};
    const int32_t ack_number = 7;
    CPacket ack;
    ack.setTag(0xA1B2C3D4);
    ack.pack(CPacket::kAck, &ack_number, ack_words, sizeof ack_words);
    ack.m_iID = 0x1234;
    const std::string ack_bytes =
        to_hex(hex("01 09 02 FF 00000024  A1B2C3D4"
                   "80020000 00000007 00000000 00001234"
                   "00000064 00004E20 00001388 00001FFE"));
    EXPECT_EQ(sent_by_channel(ack), ack_bytes);
    EXPECT_EQ(sent_by_channel(ack), ack_bytes);  // the conversion is undone after each send
    EXPECT_EQ(ack_words[1], 20000);

    uint32_t loss[3] = {0x80000005, 9, 12};
    CPacket nak;
    nak.pack(CPacket::kNak, nullptr, loss, sizeof loss);
    nak.m_iID = 3;
    EXPECT_EQ(sent_by_channel(nak), to_hex(hex("01 00 02 FF 00000020  00000000"
                                               "80030000 00000000 00000000 00000003"
                                               "80000005 00000009 0000000C")));

    CPacket keepalive;
    keepalive.pack(CPacket::kKeepAlive);
    keepalive.m_iID = 3;
    EXPECT_EQ(sent_by_channel(keepalive), to_hex(hex("01 00 02 FF 00000018  00000000"
                                                     "80010000 00000000 00000000 00000003  00000000")));

    uint8_t data[] = {'a', 'b', 'c'};
    CPacket packet;
    packet.m_iSeqNo = 0x12345678;
    packet.m_iMsgNo = static_cast<int32_t>(0xC0000001);
    packet.m_iTimeStamp = 0x00010203;
    packet.m_iID = 9;
    packet.m_pcData = data;
    packet.setLength(3);
    EXPECT_EQ(sent_by_channel(packet), to_hex(hex("01 00 02 FF 00000017  00000000"
                                                  "12345678 C0000001 00010203 00000009  'abc'")));
    packet.setTag(0x01020304);
    EXPECT_EQ(sent_by_channel(packet), to_hex(hex("01 09 02 FF 00000017  01020304"
                                                  "12345678 C0000001 00010203 00000009  'abc'")));
}

TEST_F(Channel, ReceivesTaggedAndUntaggedDatagramsAlike) {
    for (const char* prefix : {"01 00 02 FF", "01 09 02 FF"}) {
        SCOPED_TRACE(prefix);
        // The length field is wrong, and is never looked at.
        send_to_channel(hex(std::string(prefix) + "DEADBEEF  A1B2C3D4"
                                                  "80020000 00000007 00000000 00001234"
                                                  "00000064 00004E20 00001388 00001FFE"));
        ASSERT_EQ(receive(), 16);
        EXPECT_EQ(unit.getType(), CPacket::kAck);
        EXPECT_EQ(unit.getAckSeqNo(), 7);
        EXPECT_EQ(unit.m_iID, 0x1234);
        EXPECT_EQ(unit.getCtrlWord(0), 100u);
        EXPECT_EQ(unit.getCtrlWord(3), 8190u);
        EXPECT_EQ(unit.getTag(), 0xA1B2C3D4u);
        EXPECT_EQ(to_hex(std::span(unit.m_Prefix).last(4)), "00000024");  // rewritten from the real size
    }

    send_to_channel(hex("01 00 02 FF 00000017  00000000  12345678 C0000001 00010203 00000009  'abc'"));
    ASSERT_EQ(receive(), 3);
    EXPECT_EQ(unit.getFlag(), 0);
    EXPECT_EQ(unit.m_iSeqNo, 0x12345678);
    EXPECT_EQ(unit.getMsgBoundary(), 3);
    EXPECT_EQ(unit.getMsgSeq(), 1);
    EXPECT_EQ(unit.m_iTimeStamp, 0x00010203);
    EXPECT_EQ(to_hex(unit.payload()), "616263");  // data is not turned around
}

TEST_F(Channel, TellsRuntsBareHeadersAndOverlongDatagrams) {
    send_to_channel(hex("01 00 02 FF 00000000  00000000  80010000 00000000"));  // 20 bytes
    EXPECT_EQ(receive(), -8);
    send_to_channel(hex("01 00 02 FF 00000014  00000000  80010000 00000000 00000000 00000005"));
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(unit.getType(), CPacket::kKeepAlive);

    // One byte more than the packet holds is dropped; the next datagram is read normally.
    Bytes overlong = hex("01 00 02 FF 00000000  00000000  00000001 00000000 00000000 00000005");
    overlong.resize(28 + 101, 'x');
    send_to_channel(overlong);
    send_to_channel(hex("01 00 02 FF 00000000  00000000  00000002 00000000 00000000 00000005 'z'"));
    EXPECT_EQ(receive(100), 1);
    EXPECT_EQ(unit.m_iSeqNo, 2);
    EXPECT_TRUE(foreign().empty());
}

TEST_F(Channel, HandsForeignDatagramsToTheHook) {
    udt_custom_data_hook = record_foreign;
    Bytes long_answer = vyx::test::pattern(2047, 3);
    long_answer[0] = 0x02;  // not the protocol's prefix
    const struct {
        Bytes datagram;
        int capacity;
    } cases[] = {
        {hex("0102030405"), kCapacity},
        {hex("01 00 02"), kCapacity},  // too short for a prefix, whatever the unit held before
        {long_answer, 100},            // longer than a small unit: it still arrives whole
        {long_answer, kCapacity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram.size());
        // A protocol datagram first, so that the unit's prefix looks like one.
        send_to_channel(hex("01 00 02 FF 00000014  00000000  80010000 00000000 00000000 00000005"));
        ASSERT_EQ(receive(c.capacity), 0);

        send_to_channel(c.datagram);
        EXPECT_EQ(receive(c.capacity), -1);
        EXPECT_EQ(unit.getLength(), -1);
        const auto handed = foreign();
        ASSERT_FALSE(handed.empty());
        EXPECT_EQ(to_hex(handed.back().data), to_hex(c.datagram));
        EXPECT_EQ(handed.back().from, peer_address);
        EXPECT_EQ(handed.back().address_length, 16);
        EXPECT_EQ(handed.back().socket, channel.getSocket());
    }

    // From 2048 bytes on, a foreign datagram is dropped.
    const size_t handed = foreign().size();
    Bytes too_long = vyx::test::pattern(2048, 4);
    too_long[0] = 0x02;
    send_to_channel(too_long);
    send_to_channel(hex("01 00 02 FF 00000000  00000000  00000002 00000000 00000000 00000005 'z'"));
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(foreign().size(), handed);
}

TEST_F(Channel, DropsForeignDatagramsWithoutAHook) {
    send_to_channel(hex("0102030405"));
    send_to_channel(hex("01 00 02 FF 00000000  00000000  00000002 00000000 00000000 00000005 'z'"));
    EXPECT_EQ(receive(), 1);
}

TEST_F(Channel, AdoptsASocketAndReportsFailuresAsExceptions) {
    CChannel adopting;
    const vyx::SocketHandle socket =
        vyx::platform::socket_open(vyx::AddressFamily::kIpv4, vyx::SocketType::kDatagram, 0);
    ASSERT_EQ(vyx::platform::socket_bind(socket, loopback()), 0);
    adopting.open(socket);
    EXPECT_EQ(adopting.getSocket(), socket);
    vyx::vyx_sock_addr_t bound;
    ASSERT_TRUE(adopting.getSockAddr(bound));
    EXPECT_NE(bound.port, 0);

    CChannel second;
    try {
        second.open(&channel_address);  // the port is taken
        FAIL();
    } catch (CUDTException& e) {
        EXPECT_EQ(e.getErrorCode(), 1003);
        EXPECT_GT(e.getErrno(), 0);
        // The system's own text follows where the system has one for the code.
        EXPECT_THAT(e.getErrorMessage(),
                    testing::StartsWith("Connection setup failure: unable to create/configure UDP socket"));
    }
    EXPECT_EQ(second.getSocket(), vyx::kNoHandle);
}

}  // namespace
}  // namespace VYX_UDT
