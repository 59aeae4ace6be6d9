// Sequence numbers of the reliable-UDP protocol: 31 bits that wrap, compared over the shorter way round.
#pragma once

#include <cstdint>

namespace VYX_UDT {

class CSeqNo {
public:
    static constexpr int32_t m_iSeqNoTH = 0x3FFFFFFF;  // half the space: beyond this, a distance wraps
    static constexpr int32_t m_iMaxSeqNo = 0x7FFFFFFF;

    // Negative, 0 or positive as a lies before, at or after b.
    static int32_t seqcmp(int32_t a, int32_t b) {
        return distance(a, b) < m_iSeqNoTH ? wrapping(a, -b) : wrapping(b, -a);
    }

    // How many numbers from a to b, both counted.
    static int32_t seqlen(int32_t a, int32_t b) {
        return a <= b ? wrapping(b, -a) + 1 : wrapping(wrapping(b, -a), m_iMaxSeqNo) + 2;
    }

    // The signed distance from a to b.
    static int32_t seqoff(int32_t a, int32_t b) {
        if (distance(a, b) < m_iSeqNoTH) return wrapping(b, -a);
        return a < b ? wrapping(wrapping(b, -a), -m_iMaxSeqNo) - 1
                     : wrapping(wrapping(b, -a), m_iMaxSeqNo) + 1;
    }

    static int32_t incseq(int32_t seq) { return seq == m_iMaxSeqNo ? 0 : seq + 1; }
    static int32_t decseq(int32_t seq) { return seq == 0 ? m_iMaxSeqNo : seq - 1; }
    static int32_t incseq(int32_t seq, int32_t inc) {
        return m_iMaxSeqNo - seq >= inc ? seq + inc : seq - m_iMaxSeqNo + inc - 1;
    }

private:
    // Sums taken modulo 2^32, as the protocol's arithmetic is.
    static int32_t wrapping(int32_t a, int32_t b) {
        return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    }
    static int64_t distance(int32_t a, int32_t b) {
        const int64_t d = int64_t{a} - int64_t{b};
        return d < 0 ? -d : d;
    }
};

}  // namespace VYX_UDT
