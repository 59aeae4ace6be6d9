// The datagram of the reliable-UDP protocol and the handshake record it carries.
//
// On the wire, all big-endian:
//   [8] outer prefix 01 00|09 02 FF + BE32 length of what follows (20 + payload)
//   [4] tag word: the connection's tag when prefix byte 1 is 09, else 0
//   [16] header: word 0 (data: sequence number; control: bit 31, type << 16, extended type),
//        word 1 (data: message word; control: the type's additional word), time stamp, destination id
//   [n] payload; a control packet's payload is 32-bit words
// The prefix lets one UDP port carry these datagrams beside the kit's own framed ones, which it does not
// begin with; the tag lets a relay tell the connections it carries apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace VYX_UDT {

class CPacket {
public:
    static constexpr int m_iPrefixSize = 8;
    static constexpr int m_iTagSize = 4;
    static constexpr int m_iHdrSize = 16;
    // Everything before the payload.
    static constexpr int m_iPktHdrSize = m_iPrefixSize + m_iTagSize + m_iHdrSize;
    // The most payload that one UDP datagram can carry, over IPv6 (65535 bytes less the UDP header).
    static constexpr int m_iMaxPayloadSize = 65527 - m_iPktHdrSize;

    static constexpr uint8_t m_iUntagged = 0x00;
    static constexpr uint8_t m_iTagged = 0x09;

    // Control types.
    static constexpr int kHandShake = 0;
    static constexpr int kKeepAlive = 1;
    static constexpr int kAck = 2;
    static constexpr int kNak = 3;
    static constexpr int kCongestionWarning = 4;
    static constexpr int kShutdown = 5;
    static constexpr int kAck2 = 6;
    static constexpr int kMsgDropRequest = 7;
    static constexpr int kPeerError = 8;
    static constexpr int kUserDefined = 32767;

    // Payload sizes of the ACK forms and of the rate-information block that BBR's ACKs and NAKs carry.
    static constexpr int kLightAckSize = 4;
    static constexpr int kAckSize = 16;
    static constexpr int kAckWithRatesSize = 24;
    static constexpr int kBBRAckSize = 48;
    static constexpr int kRateInfoSize = 24;

    // Message word bits of a data packet (header word 1).
    static constexpr uint32_t kMsgFirst = 0x80000000;
    static constexpr uint32_t kMsgLast = 0x40000000;
    static constexpr uint32_t kMsgInOrder = 0x20000000;
    static constexpr int32_t kMsgNoMask = 0x1FFFFFFF;

    // Untagged prefix, zero tag and header, no payload.
    CPacket();
    CPacket(const CPacket&) = delete;
    CPacket& operator=(const CPacket&) = delete;

    // Makes a control packet of `pkttype`. `lparam` is the type's additional word (or, for a user-defined
    // packet, its extended type), `rparam` and `size` the payload in bytes. A type that carries nothing
    // gets the spare word. The prefix length follows the payload.
    void pack(int pkttype, const int32_t* lparam = nullptr, void* rparam = nullptr, int size = 0);

    // A copy with a payload of its own.
    std::unique_ptr<CPacket> clone() const;

    // The payload length; -1 after a failed receive. Setting a length that is not negative also sets the
    // prefix's length field, which thus always tells the truth about a packet that we send.
    int getLength() const { return m_iLength; }
    void setLength(int len);

    int getFlag() const { return static_cast<int>(m_nHeader[0] >> 31); }
    int getType() const { return static_cast<int>(m_nHeader[0] >> 16 & 0x7FFF); }
    int getExtendedType() const { return static_cast<int>(m_nHeader[0] & 0xFFFF); }
    // Control packets: the additional word.
    int32_t getAckSeqNo() const { return m_iMsgNo; }
    // Data packets: bits 31-30 of the message word (2 first, 1 last, 3 both, 0 middle), its in-order flag
    // and its message number.
    int getMsgBoundary() const { return static_cast<int>(m_nHeader[1] >> 30); }
    bool getMsgOrderFlag() const { return (m_nHeader[1] & kMsgInOrder) != 0; }
    int32_t getMsgSeq() const { return m_iMsgNo & kMsgNoMask; }

    bool isTagged() const { return m_Prefix[1] == m_iTagged; }
    uint32_t getTag() const;
    // Prefix byte 1 and the tag word of a tagged connection's datagrams.
    void setTag(uint32_t tag);

    // A control payload word, in host order while the packet is in memory. Words that the payload does
    // not hold read as 0.
    uint32_t getCtrlWord(int i) const;
    void setCtrlWord(int i, uint32_t value);
    int getCtrlWordCount() const { return m_iLength > 0 ? m_iLength / 4 : 0; }

    // False for a control packet whose payload is too short for what its handling reads, whose loss
    // list (a NAK's) ends inside a range, or that has bit 31 set in a word where a sequence number is
    // due: such a packet is dropped. Sequence numbers are 31 bits; one with bit 31 set would compare as
    // if it lay in the window and then pass for a loss list's mark of an empty slot (-1). `bbr` selects
    // the forms that the BBR controller sends, with their rate-information block.
    bool isCtrlComplete(bool bbr) const;

    std::span<uint8_t> payload() const {
        return {m_pcData, static_cast<size_t>(m_iLength > 0 ? m_iLength : 0)};
    }
    // The header as it lies in memory, for the channel to send and receive.
    std::span<uint8_t, m_iHdrSize> headerBytes();

    std::array<uint8_t, m_iPrefixSize> m_Prefix;
    std::array<uint8_t, m_iTagSize> m_Tag{};  // in wire order
    uint32_t m_nHeader[4] = {};               // in host order
    int32_t& m_iSeqNo;
    int32_t& m_iMsgNo;
    int32_t& m_iTimeStamp;
    int32_t& m_iID;
    uint8_t* m_pcData = nullptr;  // not owned, unless this is a clone

private:
    int m_iLength = 0;
    alignas(4) std::array<uint8_t, 4> m_Spare{};  // the payload of control packets that carry none
    std::unique_ptr<uint8_t[]> m_pOwned;
};

// Walks the loss list of a NAK: one number as a word with bit 31 clear; a range as its first number with
// bit 31 set, then its last number.
class CLossReport {
public:
    // The list starts at payload word `from` (after the rate-information block in the BBR form).
    CLossReport(const CPacket& packet, int from) : m_Packet(packet), m_iPos(from) {}

    // False at the end. `last` equals `first` for a single number.
    bool next(int32_t& first, int32_t& last);

    // Whether the words from `from` on form a whole list: none ends inside a range, and every range's
    // last word is a sequence number (bit 31 clear).
    static bool isWhole(const CPacket& packet, int from);

private:
    const CPacket& m_Packet;
    int m_iPos;
};

// The 48-byte record of a connection request or answer: twelve 32-bit words, in this order.
class CHandShake {
public:
    static constexpr int m_iContentSize = 48;
    // The version word; bit 8 says that the sender can run BBR.
    static constexpr int32_t m_iBaseVersion = 100;
    static constexpr int32_t m_iBBRFlag = 0x100;

    // Request types.
    static constexpr int32_t kRequest = 1;
    static constexpr int32_t kRendezvousRequest = 0;
    static constexpr int32_t kResponse = -1;
    static constexpr int32_t kRendezvousResponse = -2;
    static constexpr int32_t kRejected = 1002;

    // The words in host order (the channel turns them around): 0, or -1 when `buf` holds fewer than 48
    // bytes, which leaves it untouched. `size` becomes 48.
    int serialize(std::span<uint8_t> buf, int& size) const;
    // 0, or -1 when fewer than 48 bytes are given. Also sets the peer-BBR flag from the version.
    int deserialize(std::span<const uint8_t> buf);

    int32_t m_iVersion = 0;
    int32_t m_iType = 0;  // 1 stream, 2 datagram
    int32_t m_iISN = 0;
    int32_t m_iMSS = 0;
    int32_t m_iFlightFlagSize = 0;
    int32_t m_iReqType = 0;
    int32_t m_iID = 0;
    int32_t m_iCookie = 0;
    uint32_t m_piPeerIP[4] = {};  // where the receiver of the record was seen (CIPAddress::ntop)
    bool m_bPeerBBR = true;       // not sent
};

}  // namespace VYX_UDT
