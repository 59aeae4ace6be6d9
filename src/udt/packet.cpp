#include "udt/packet.h"

#include <cstring>

#include "kernel/bytes.h"

namespace VYX_UDT {
namespace {

constexpr std::array<uint8_t, CPacket::m_iPrefixSize> kFreshPrefix = {
    0x01, CPacket::m_iUntagged, 0x02, 0xFF, 0, 0, 0, 0};

// What follows the prefix's length field: the tag word, the header and the payload.
constexpr int kPrefixCounted = CPacket::m_iTagSize + CPacket::m_iHdrSize;

constexpr uint32_t kRangeStart = 0x80000000;

}  // namespace

CPacket::CPacket()
    : m_Prefix(kFreshPrefix),
      m_iSeqNo(reinterpret_cast<int32_t&>(m_nHeader[0])),
      m_iMsgNo(reinterpret_cast<int32_t&>(m_nHeader[1])),
      m_iTimeStamp(reinterpret_cast<int32_t&>(m_nHeader[2])),
      m_iID(reinterpret_cast<int32_t&>(m_nHeader[3])) {}

void CPacket::setLength(int len) {
    m_iLength = len;
    if (len >= 0)
        vyx::write_big_endian(std::span(m_Prefix).subspan<4, 4>(),
                              static_cast<uint32_t>(len + kPrefixCounted));
}

void CPacket::pack(int pkttype, const int32_t* lparam, void* rparam, int size) {
    m_nHeader[0] = 0x80000000u | static_cast<uint32_t>(pkttype & 0x7FFF) << 16;
    const auto take_payload = [&] {
        m_pcData = static_cast<uint8_t*>(rparam);
        m_iLength = size;
    };
    const auto take_spare = [&] {
        m_Spare = {};
        m_pcData = m_Spare.data();
        m_iLength = static_cast<int>(m_Spare.size());
    };
    switch (pkttype) {
        case kHandShake:
        case kNak:
            take_payload();
            break;
        case kKeepAlive:
        case kCongestionWarning:
        case kShutdown:
            take_spare();
            break;
        case kAck:
            if (lparam) m_iMsgNo = *lparam;
            take_payload();
            break;
        case kAck2:
        case kPeerError:
            if (lparam) m_iMsgNo = *lparam;
            take_spare();
            break;
        case kMsgDropRequest:
            if (lparam) m_iMsgNo = *lparam;
            take_payload();
            break;
        case kUserDefined:
            if (lparam) m_nHeader[0] |= static_cast<uint32_t>(*lparam) & 0xFFFF;
            if (rparam) {
                take_payload();
            } else {
                take_spare();
            }
            break;
        default:
            break;
    }
    setLength(m_iLength);
}

std::unique_ptr<CPacket> CPacket::clone() const {
    auto copy = std::make_unique<CPacket>();
    copy->m_Prefix = m_Prefix;
    copy->m_Tag = m_Tag;
    std::memcpy(copy->m_nHeader, m_nHeader, sizeof m_nHeader);
    const size_t size = payload().size();
    copy->m_pOwned = std::make_unique<uint8_t[]>(size > 0 ? size : 1);
    if (size > 0) std::memcpy(copy->m_pOwned.get(), m_pcData, size);
    copy->m_pcData = copy->m_pOwned.get();
    copy->m_iLength = m_iLength;
    return copy;
}

uint32_t CPacket::getTag() const {
    return static_cast<uint32_t>(vyx::read_big_endian(m_Tag));
}

void CPacket::setTag(uint32_t tag) {
    m_Prefix[1] = m_iTagged;
    vyx::write_big_endian(m_Tag, tag);
}

uint32_t CPacket::getCtrlWord(int i) const {
    uint32_t word = 0;
    if (i >= 0 && i < getCtrlWordCount()) std::memcpy(&word, m_pcData + 4 * i, 4);
    return word;
}

void CPacket::setCtrlWord(int i, uint32_t value) {
    if (i >= 0 && i < getCtrlWordCount()) std::memcpy(m_pcData + 4 * i, &value, 4);
}

bool CPacket::isCtrlComplete(bool bbr) const {
    const int len = m_iLength;
    const auto is_seq = [this](int word) { return (getCtrlWord(word) & kRangeStart) == 0; };
    // The BBR forms' rate-information block: its word 4 is the largest sequence received. It starts a
    // NAK and follows the first six words of an ACK.
    constexpr int kLargestWord = 4;
    constexpr int kAckRateInfoWord = 6;
    switch (getType()) {
        case kHandShake:
            return len >= CHandShake::m_iContentSize;
        case kAck:
            if (!is_seq(0)) return false;
            if (len == kLightAckSize) return true;
            if (bbr) return len >= kBBRAckSize && is_seq(kAckRateInfoWord + kLargestWord);
            return len == kAckSize || len >= kAckWithRatesSize;  // the rates are two words, or none
        case kNak:
            if (bbr && (len < kRateInfoSize || !is_seq(kLargestWord))) return false;
            return CLossReport::isWhole(*this, bbr ? kRateInfoSize / 4 : 0);
        case kMsgDropRequest:
            return len >= 8 && is_seq(0) && is_seq(1);
        default:
            return len >= 0;
    }
}

std::span<uint8_t, CPacket::m_iHdrSize> CPacket::headerBytes() {
    return std::span<uint8_t, m_iHdrSize>(reinterpret_cast<uint8_t*>(m_nHeader), m_iHdrSize);
}

bool CLossReport::next(int32_t& first, int32_t& last) {
    const int count = m_Packet.getCtrlWordCount();
    if (m_iPos >= count) return false;
    const uint32_t word = m_Packet.getCtrlWord(m_iPos);
    if ((word & kRangeStart) == 0) {
        first = last = static_cast<int32_t>(word);
        ++m_iPos;
        return true;
    }
    if (m_iPos + 1 >= count) {  // a range without its end
        m_iPos = count;
        return false;
    }
    first = static_cast<int32_t>(word & ~kRangeStart);
    last = static_cast<int32_t>(m_Packet.getCtrlWord(m_iPos + 1));
    m_iPos += 2;
    return true;
}

bool CLossReport::isWhole(const CPacket& packet, int from) {
    const int count = packet.getCtrlWordCount();
    int pos = from;
    while (pos < count) {
        if ((packet.getCtrlWord(pos) & kRangeStart) == 0) {
            ++pos;
            continue;
        }
        if (pos + 1 < count && (packet.getCtrlWord(pos + 1) & kRangeStart) != 0) return false;
        pos += 2;
    }
    return pos == count;
}

int CHandShake::serialize(std::span<uint8_t> buf, int& size) const {
    if (buf.size() < static_cast<size_t>(m_iContentSize)) return -1;
    const int32_t words[12] = {m_iVersion,
                               m_iType,
                               m_iISN,
                               m_iMSS,
                               m_iFlightFlagSize,
                               m_iReqType,
                               m_iID,
                               m_iCookie,
                               static_cast<int32_t>(m_piPeerIP[0]),
                               static_cast<int32_t>(m_piPeerIP[1]),
                               static_cast<int32_t>(m_piPeerIP[2]),
                               static_cast<int32_t>(m_piPeerIP[3])};
    std::memcpy(buf.data(), words, sizeof words);
    size = m_iContentSize;
    return 0;
}

int CHandShake::deserialize(std::span<const uint8_t> buf) {
    if (buf.size() < static_cast<size_t>(m_iContentSize)) return -1;
    int32_t words[12];
    std::memcpy(words, buf.data(), sizeof words);
    m_iVersion = words[0];
    m_iType = words[1];
    m_iISN = words[2];
    m_iMSS = words[3];
    m_iFlightFlagSize = words[4];
    m_iReqType = words[5];
    m_iID = words[6];
    m_iCookie = words[7];
    for (int i = 0; i < 4; ++i) m_piPeerIP[i] = static_cast<uint32_t>(words[8 + i]);
    m_bPeerBBR = (m_iVersion & m_iBBRFlag) != 0;
    return 0;
}

}  // namespace VYX_UDT
