#include "udt/packet.h"

#include <cstring>

#include "support/support.h"
#include "udt/ip_address.h"

namespace VYX_UDT {
namespace {

using vyx::test::Bytes;

TEST(Packet, PacksControlTypes) {
    int32_t words[4] = {1, 2, 3, 4};
    const struct {
        int type;
        int32_t lparam;
        int size;  // of the payload given; -1: none given
        uint32_t word0, word1;
        int length;
        bool spare;
    } cases[] = {
        {CPacket::kHandShake, 0, 16, 0x80000000, 0, 16, false},
        {CPacket::kKeepAlive, 0, -1, 0x80010000, 0, 4, true},
        {CPacket::kAck, 7, 16, 0x80020000, 7, 16, false},
        {CPacket::kNak, 0, 8, 0x80030000, 0, 8, false},
        {CPacket::kShutdown, 0, -1, 0x80050000, 0, 4, true},
        {CPacket::kAck2, 9, -1, 0x80060000, 9, 4, true},
        {CPacket::kMsgDropRequest, 0x40000005, 8, 0x80070000, 0x40000005, 8, false},
        {CPacket::kPeerError, 4000, -1, 0x80080000, 4000, 4, true},
        {CPacket::kUserDefined, 0x0102, -1, 0xFFFF0102, 0, 4, true},
        {CPacket::kUserDefined, 0x0102, 12, 0xFFFF0102, 0, 12, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        CPacket packet;
        packet.pack(c.type, &c.lparam, c.size < 0 ? nullptr : words, c.size < 0 ? 0 : c.size);
        EXPECT_EQ(packet.m_nHeader[0], c.word0);
        EXPECT_EQ(packet.m_nHeader[1], c.word1);
        EXPECT_EQ(packet.getLength(), c.length);
        EXPECT_EQ(packet.m_pcData == reinterpret_cast<uint8_t*>(words), !c.spare);
        if (c.spare) {
            EXPECT_EQ(packet.getCtrlWord(0), 0u);
        }
        EXPECT_EQ(vyx::test::to_hex(packet.m_Prefix),
                  vyx::test::to_hex(Bytes{1, 0, 2, 0xFF, 0, 0, 0, static_cast<uint8_t>(c.length + 20)}));
        EXPECT_EQ(packet.getFlag(), 1);
        EXPECT_EQ(packet.getType(), c.type);
    }
}

TEST(Packet, ReadsDataFieldsAndTags) {
    CPacket packet;
    packet.m_iSeqNo = 0x12345678;
    packet.m_nHeader[1] = 0xA0000009;  // first packet, in order, message 9
    EXPECT_EQ(packet.getFlag(), 0);
    EXPECT_EQ(packet.getMsgBoundary(), 2);
    EXPECT_TRUE(packet.getMsgOrderFlag());
    EXPECT_EQ(packet.getMsgSeq(), 9);
    EXPECT_FALSE(packet.isTagged());
    packet.setTag(0xA1B2C3D4);
    EXPECT_TRUE(packet.isTagged());
    EXPECT_EQ(packet.getTag(), 0xA1B2C3D4u);
    EXPECT_EQ(vyx::test::to_hex(packet.m_Tag), "A1B2C3D4");

    uint8_t data[3] = {'a', 'b', 'c'};
    packet.m_pcData = data;
    packet.setLength(3);
    const auto copy = packet.clone();
    data[0] = 'x';
    EXPECT_NE(copy->m_pcData, data);
    EXPECT_EQ(vyx::test::to_hex(copy->payload()), "616263");
    EXPECT_EQ(copy->m_iSeqNo, 0x12345678);
    EXPECT_EQ(copy->getTag(), 0xA1B2C3D4u);
    EXPECT_EQ(copy->m_Prefix, packet.m_Prefix);
}

// What the handling of each type reads must be there, with a sequence number wherever one is due, or
// the packet is dropped.
TEST(Packet, TellsAControlPacketTooShortForItsType) {
    const struct {
        int type;
        bool bbr;
        Bytes payload;
        bool complete;
    } cases[] = {
        {CPacket::kHandShake, false, Bytes(48), true},
        {CPacket::kHandShake, false, Bytes(47), false},
        {CPacket::kAck, false, Bytes(4), true},  // light
        {CPacket::kAck, false, Bytes(8), false},
        {CPacket::kAck, false, Bytes(16), true},
        {CPacket::kAck, false, Bytes(20), false},  // rates cut short
        {CPacket::kAck, false, Bytes(24), true},
        {CPacket::kAck, true, Bytes(16), false},
        {CPacket::kAck, true, Bytes(48), true},
        {CPacket::kAck, true, Bytes(4), true},
        {CPacket::kNak, false, vyx::test::hex("00000005"), true},
        {CPacket::kNak, false, vyx::test::hex("80000005 00000009 0000000C"), true},
        {CPacket::kNak, false, vyx::test::hex("0000000C 80000005"), false},  // a range without its end
        {CPacket::kNak, true, Bytes(20), false},
        {CPacket::kNak, true, Bytes(24), true},
        {CPacket::kNak, true, Bytes(28), true},
        {CPacket::kMsgDropRequest, false, Bytes(4), false},
        {CPacket::kMsgDropRequest, false, Bytes(8), true},
        // Bit 31 set where a sequence number is due.
        {CPacket::kAck, false, vyx::test::hex("FFFFFFFF"), false},
        {CPacket::kAck, false, vyx::test::hex("80000001 00000000 00000000 00000010"), false},
        {CPacket::kAck, true,
         vyx::test::hex("00000001 0000000000000000 00000010 0000000000000000 "
                        "0000000000000000 0000000000000000 80000000 00000000"),
         false},
        {CPacket::kAck, true,
         vyx::test::hex("00000001 0000000000000000 00000010 0000000000000000 "
                        "0000000000000000 0000000000000000 7FFFFFFF 00000000"),
         true},
        {CPacket::kNak, false, vyx::test::hex("FFFFFFF5 FFFFFFFF"), false},
        {CPacket::kNak, false, vyx::test::hex("FFFFFFF5 7FFFFFFF"), true},
        {CPacket::kNak, true, vyx::test::hex("0000000000000000 0000000000000000 80000002 00000000"), false},
        {CPacket::kMsgDropRequest, false, vyx::test::hex("80000001 00000002"), false},
        {CPacket::kMsgDropRequest, false, vyx::test::hex("00000001 80000002"), false},
        {CPacket::kAck2, false, Bytes(0), true},
        {CPacket::kKeepAlive, true, Bytes(4), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << (c.bbr ? " bbr " : " ") << c.payload.size());
        Bytes payload = c.payload;
        // Words in host order, as the channel leaves them.
        for (size_t i = 0; i + 4 <= payload.size(); i += 4) {
            const auto word = static_cast<uint32_t>(vyx::read_big_endian(std::span(payload).subspan(i, 4)));
            std::memcpy(payload.data() + i, &word, 4);
        }
        CPacket packet;
        packet.pack(c.type, nullptr, payload.data(), static_cast<int>(payload.size()));
        EXPECT_EQ(packet.isCtrlComplete(c.bbr), c.complete);
    }
}

TEST(Packet, WalksALossReport) {
    const uint32_t words[] = {0x80000005, 9, 12, 0x80000010};  // the last range has lost its end
    CPacket packet;
    packet.pack(CPacket::kNak, nullptr, const_cast<uint32_t*>(words), sizeof words);
    CLossReport report(packet, 0);
    int32_t first = 0, last = 0;
    ASSERT_TRUE(report.next(first, last));
    EXPECT_EQ(std::pair(first, last), std::pair(5, 9));
    ASSERT_TRUE(report.next(first, last));
    EXPECT_EQ(std::pair(first, last), std::pair(12, 12));
    EXPECT_FALSE(report.next(first, last));
    EXPECT_FALSE(CLossReport::isWhole(packet, 0));
    CPacket whole;
    whole.pack(CPacket::kNak, nullptr, const_cast<uint32_t*>(words), 12);
    EXPECT_TRUE(CLossReport::isWhole(whole, 0));
}

TEST(HandShake, SerializesTwelveWordsAndReadsThePeersBBRFlag) {
    CHandShake hs;
    hs.m_iVersion = 356;
    hs.m_iType = 1;
    hs.m_iISN = 0x01020304;
    hs.m_iMSS = 1500;
    hs.m_iFlightFlagSize = 25600;
    hs.m_iReqType = -1;
    hs.m_iID = 77;
    hs.m_iCookie = 0x0BADF00D;
    hs.m_piPeerIP[0] = 0x0100007F;

    Bytes short_buffer(47, 0xEE);
    int size = 0;
    EXPECT_EQ(hs.serialize(short_buffer, size), -1);
    EXPECT_EQ(short_buffer, Bytes(47, 0xEE));
    EXPECT_EQ(size, 0);

    Bytes buffer(60);
    ASSERT_EQ(hs.serialize(buffer, size), 0);
    EXPECT_EQ(size, 48);
    int32_t words[12];
    std::memcpy(words, buffer.data(), sizeof words);
    EXPECT_EQ(words[0], 356);
    EXPECT_EQ(words[5], -1);
    EXPECT_EQ(words[8], 0x0100007F);

    CHandShake read;
    read.m_bPeerBBR = false;
    EXPECT_EQ(read.deserialize(std::span(buffer).first(47)), -1);
    ASSERT_EQ(read.deserialize(buffer), 0);
    EXPECT_TRUE(read.m_bPeerBBR);
    EXPECT_EQ(read.m_iCookie, 0x0BADF00D);
    EXPECT_EQ(read.m_iID, 77);

    words[0] = 100;
    std::memcpy(buffer.data(), words, 4);
    ASSERT_EQ(read.deserialize(buffer), 0);
    EXPECT_FALSE(read.m_bPeerBBR);
}

TEST(IPAddress, CarriesAddressesInLittleEndianGroups) {
    vyx::vyx_sock_addr_t v4;
    v4.family = vyx::AddressFamily::kIpv4;
    v4.ip = {192, 168, 1, 2};
    v4.port = 8080;
    uint32_t ip[4] = {0, 0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC};
    CIPAddress::ntop(v4, ip, vyx::AddressFamily::kIpv4);
    EXPECT_EQ(ip[0], 0x0201A8C0u);
    EXPECT_EQ(ip[1], 0xAAAAAAAAu);  // left alone

    vyx::vyx_sock_addr_t back;
    back.port = 8080;
    CIPAddress::pton(back, ip, vyx::AddressFamily::kIpv4);
    EXPECT_TRUE(CIPAddress::ipcmp(back, v4));
    back.port = 8081;
    EXPECT_FALSE(CIPAddress::ipcmp(back, v4));

    vyx::vyx_sock_addr_t v6;
    v6.family = vyx::AddressFamily::kIpv6;
    for (uint8_t i = 0; i < 16; ++i) v6.ip[i] = static_cast<uint8_t>(i + 1);
    CIPAddress::ntop(v6, ip, vyx::AddressFamily::kIpv6);
    EXPECT_EQ(ip[0], 0x04030201u);
    EXPECT_EQ(ip[3], 0x100F0E0Du);
    vyx::vyx_sock_addr_t v6back;
    CIPAddress::pton(v6back, ip, vyx::AddressFamily::kIpv6);
    EXPECT_TRUE(CIPAddress::ipcmp(v6back, v6, vyx::AddressFamily::kIpv6));
    v6back.ip[15] = 0;
    EXPECT_FALSE(CIPAddress::ipcmp(v6back, v6, vyx::AddressFamily::kIpv6));
    EXPECT_TRUE(CIPAddress::ipcmp(v6back, v6, vyx::AddressFamily::kIpv4));  // only 4 bytes compared
}

}  // namespace
}  // namespace VYX_UDT
