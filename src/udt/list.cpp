#include "udt/list.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "udt/seqno.h"
#include "udt/timer.h"

namespace VYX_UDT {
namespace {

constexpr int32_t kNone = -1;
constexpr uint32_t kRangeStart = 0x80000000;

int32_t range_end(int32_t first, int32_t last) {
    return last == kNone ? first : last;
}

// Packets per second for a mean interval in microseconds; nothing to say about an interval of 0 or less
// (a clock that stood still or went back).
int per_second(double mean_interval) {
    if (!(mean_interval > 0)) return 0;
    return static_cast<int>(std::ceil(1000000.0 / mean_interval));
}

struct NearMedian {
    int64_t median;
    int count;    // of the intervals within a factor of 8 of it, either way
    int64_t sum;  // of those
};

// Over the `filled` slots measured so far, which are the first ones: the median, taken over all but the
// last slot of a full window as the value that would stand in the middle, and the intervals near it.
NearMedian near_median(const std::vector<int32_t>& window, std::vector<int32_t>& replica, int filled) {
    const auto measured = std::span(window).first(static_cast<size_t>(filled));
    const size_t ranked = std::min(measured.size(), window.size() - 1);
    if (ranked == 0) return {0, 0, 0};
    std::copy_n(measured.begin(), ranked, replica.begin());
    const auto middle = replica.begin() + static_cast<ptrdiff_t>(std::min(measured.size() / 2, ranked - 1));
    std::nth_element(replica.begin(), middle, replica.begin() + static_cast<ptrdiff_t>(ranked));
    NearMedian near{*middle, 0, 0};
    const int64_t upper = near.median * 8;
    const int64_t lower = near.median >> 3;
    for (const int32_t interval : measured) {
        if (interval > lower && interval < upper) {
            ++near.count;
            near.sum += interval;
        }
    }
    return near;
}

// Writes one measured interval at `pos`, which moves on round the window.
void record(std::vector<int32_t>& window, int& pos, int& filled, uint64_t interval) {
    const int size = static_cast<int>(window.size());
    window[static_cast<size_t>(pos)] = static_cast<int32_t>(static_cast<uint32_t>(interval));
    pos = (pos + 1) % size;
    filled = std::min(filled + 1, size);
}

}  // namespace

CSndLossList::CSndLossList(int size)
    : m_piData1(size, kNone), m_piData2(size, kNone), m_piNext(size, kNone), m_iSize(size) {}

int CSndLossList::insert(int32_t seqno1, int32_t seqno2) {
    // A number with bit 31 set is no sequence number, and -1 would read as an empty slot.
    if (seqno1 < 0 || seqno2 < 0 || CSeqNo::seqcmp(seqno1, seqno2) > 0) return 0;
    vyx::Lock lock(m_ListLock);
    if (m_iLength == 0) {
        m_iHead = 0;
        m_piData1[0] = seqno1;
        m_piData2[0] = seqno2 != seqno1 ? seqno2 : kNone;
        m_piNext[0] = kNone;
        m_iLastInsertPos = 0;
        m_iLength += CSeqNo::seqlen(seqno1, seqno2);
        return m_iLength;
    }

    const int origlen = m_iLength;
    const int offset = CSeqNo::seqoff(m_piData1[m_iHead], seqno1);
    int loc = (m_iHead + offset % m_iSize + m_iSize) % m_iSize;

    if (offset < 0) {  // a new head
        m_piData1[loc] = seqno1;
        m_piData2[loc] = seqno2 != seqno1 ? seqno2 : kNone;
        m_piNext[loc] = m_iHead;
        m_iHead = loc;
        m_iLastInsertPos = loc;
        m_iLength += CSeqNo::seqlen(seqno1, seqno2);
    } else if (offset == 0 || m_piData1[loc] == seqno1) {  // a range starts at seqno1: lengthen it
        m_iLastInsertPos = loc;
        if (m_piData2[loc] == kNone) {
            if (seqno2 == seqno1) return 0;
            m_iLength += CSeqNo::seqlen(seqno1, seqno2) - 1;
            m_piData2[loc] = seqno2;
        } else if (CSeqNo::seqcmp(seqno2, m_piData2[loc]) > 0) {
            m_iLength += CSeqNo::seqlen(m_piData2[loc], seqno2) - 1;
            m_piData2[loc] = seqno2;
        } else {
            return 0;
        }
    } else {
        // The range before seqno1, from the last insertion when that lies before it.
        int i = m_iLastInsertPos != kNone && CSeqNo::seqcmp(m_piData1[m_iLastInsertPos], seqno1) < 0
                    ? m_iLastInsertPos
                    : m_iHead;
        while (m_piNext[i] != kNone && CSeqNo::seqcmp(m_piData1[m_piNext[i]], seqno1) < 0) i = m_piNext[i];

        if (m_piData2[i] == kNone || CSeqNo::seqcmp(m_piData2[i], seqno1) < 0) {  // apart from it
            m_iLastInsertPos = loc;
            m_piData1[loc] = seqno1;
            m_piData2[loc] = seqno2 != seqno1 ? seqno2 : kNone;
            m_piNext[loc] = m_piNext[i];
            m_piNext[i] = loc;
            m_iLength += CSeqNo::seqlen(seqno1, seqno2);
        } else {  // overlapping it
            m_iLastInsertPos = i;
            if (CSeqNo::seqcmp(m_piData2[i], seqno2) >= 0) return 0;
            m_iLength += CSeqNo::seqlen(m_piData2[i], seqno2) - 1;
            m_piData2[i] = seqno2;
            loc = i;
        }
    }

    // Swallow the ranges that the grown one now reaches.
    while (m_piNext[loc] != kNone && m_piData2[loc] != kNone) {
        const int i = m_piNext[loc];
        if (CSeqNo::seqcmp(m_piData1[i], CSeqNo::incseq(m_piData2[loc])) > 0) break;
        if (m_piData2[i] != kNone) {
            if (CSeqNo::seqcmp(m_piData2[i], m_piData2[loc]) > 0) {
                if (CSeqNo::seqcmp(m_piData2[loc], m_piData1[i]) >= 0) {
                    m_iLength -= CSeqNo::seqlen(m_piData1[i], m_piData2[loc]);
                }
                m_piData2[loc] = m_piData2[i];
            } else {
                m_iLength -= CSeqNo::seqlen(m_piData1[i], m_piData2[i]);
            }
        } else if (m_piData1[i] == CSeqNo::incseq(m_piData2[loc])) {
            m_piData2[loc] = m_piData1[i];
        } else {
            --m_iLength;
        }
        if (m_iLastInsertPos == i) m_iLastInsertPos = loc;
        m_piData1[i] = m_piData2[i] = kNone;
        m_piNext[loc] = m_piNext[i];
    }
    return m_iLength - origlen;
}

void CSndLossList::remove(int32_t seqno) {
    vyx::Lock lock(m_ListLock);
    if (m_iLength == 0) return;

    const int offset = CSeqNo::seqoff(m_piData1[m_iHead], seqno);
    if (offset < 0) return;
    if (offset >= m_iSize) {  // beyond everything listed
        for (int h = m_iHead; h != kNone; h = m_piNext[h]) m_piData1[h] = m_piData2[h] = kNone;
        m_iHead = m_iLastInsertPos = kNone;
        m_iLength = 0;
        return;
    }
    int loc = (m_iHead + offset) % m_iSize;

    // Cuts the range at `at`, whose last number is `last`, to begin after seqno at the next slot, and
    // returns that slot.
    const auto rest_after = [&](int at, int32_t last) {
        const int next_slot = (at + 1) % m_iSize;
        m_piData1[next_slot] = CSeqNo::incseq(seqno);
        m_piData2[next_slot] = CSeqNo::seqcmp(last, m_piData1[next_slot]) > 0 ? last : kNone;
        return next_slot;
    };

    const int h = m_iHead;
    if (m_piData1[loc] == seqno) {  // a range starts at seqno
        if (m_piData2[loc] == kNone) {
            m_iHead = m_piNext[loc];
        } else {
            const int rest = rest_after(loc, m_piData2[loc]);
            m_piNext[rest] = m_piNext[loc];
            m_piNext[loc] = rest;
            m_piData2[loc] = kNone;
            m_iHead = rest;
        }
    } else {
        int i = m_iHead;
        while (m_piNext[i] != kNone && CSeqNo::seqcmp(m_piData1[m_piNext[i]], seqno) < 0) i = m_piNext[i];
        if (m_piData2[i] == kNone || CSeqNo::seqcmp(m_piData2[i], seqno) <= 0) {
            m_iHead = m_piNext[i];
        } else {  // seqno lies inside range i
            const int rest = rest_after(loc, m_piData2[i]);
            m_piData2[i] = seqno;
            m_piNext[rest] = m_piNext[i];
            m_piNext[i] = rest;
            m_iHead = rest;
        }
    }

    // Empty every range before the new head.
    for (int i = h; i != m_iHead;) {
        m_iLength -= m_piData2[i] != kNone ? CSeqNo::seqlen(m_piData1[i], m_piData2[i]) : 1;
        if (m_iLastInsertPos == i) m_iLastInsertPos = kNone;
        m_piData1[i] = m_piData2[i] = kNone;
        i = m_piNext[i];
    }
}

int32_t CSndLossList::getLostSeq() {
    if (m_iLength.load(std::memory_order_relaxed) == 0) return kNone;
    vyx::Lock lock(m_ListLock);
    if (m_iLength == 0) return kNone;

    if (m_iLastInsertPos == m_iHead) m_iLastInsertPos = kNone;
    const int32_t seqno = m_piData1[m_iHead];
    if (m_piData2[m_iHead] == kNone) {
        m_piData1[m_iHead] = kNone;
        m_iHead = m_piNext[m_iHead];
    } else {
        const int loc = (m_iHead + 1) % m_iSize;
        m_piData1[loc] = CSeqNo::incseq(seqno);
        m_piData2[loc] = CSeqNo::seqcmp(m_piData2[m_iHead], m_piData1[loc]) > 0 ? m_piData2[m_iHead] : kNone;
        m_piNext[loc] = m_piNext[m_iHead];
        m_piData1[m_iHead] = m_piData2[m_iHead] = kNone;
        m_iHead = loc;
    }
    --m_iLength;
    return seqno;
}

CRcvLossList::CRcvLossList(int size)
    : m_piData1(size, kNone),
      m_piData2(size, kNone),
      m_piNext(size, kNone),
      m_piPrior(size, kNone),
      m_iSize(size) {}

void CRcvLossList::insert(int32_t seqno1, int32_t seqno2) {
    if (CSeqNo::seqcmp(seqno1, seqno2) > 0) return;
    if (m_iLength == 0) {
        m_iHead = m_iTail = 0;
        m_piData1[0] = seqno1;
        m_piData2[0] = seqno2 != seqno1 ? seqno2 : kNone;
        m_piNext[0] = m_piPrior[0] = kNone;
        m_iLength = CSeqNo::seqlen(seqno1, seqno2);
        return;
    }

    const int32_t tail_end = range_end(m_piData1[m_iTail], m_piData2[m_iTail]);
    const int offset = CSeqNo::seqoff(m_piData1[m_iHead], seqno2);
    if (CSeqNo::seqcmp(seqno1, tail_end) <= 0 || offset >= m_iSize) return;  // not above, or out of reach

    if (m_piData2[m_iTail] != kNone && CSeqNo::incseq(m_piData2[m_iTail]) == seqno1) {
        m_piData2[m_iTail] = seqno2;  // a single-number tail is never lengthened
    } else {
        const int loc = (m_iHead + CSeqNo::seqoff(m_piData1[m_iHead], seqno1)) % m_iSize;
        m_piData1[loc] = seqno1;
        m_piData2[loc] = seqno2 != seqno1 ? seqno2 : kNone;
        m_piNext[m_iTail] = loc;
        m_piPrior[loc] = m_iTail;
        m_piNext[loc] = kNone;
        m_iTail = loc;
    }
    m_iLength += CSeqNo::seqlen(seqno1, seqno2);
}

bool CRcvLossList::remove(int32_t seqno) {
    if (m_iLength == 0) return false;
    const int offset = CSeqNo::seqoff(m_piData1[m_iHead], seqno);
    if (offset < 0 || offset >= m_iSize) return false;
    const int loc = (m_iHead + offset) % m_iSize;

    if (m_piData1[loc] == seqno) {  // a range starts here
        if (m_piData2[loc] == kNone) {
            const int prior = m_piPrior[loc], next = m_piNext[loc];
            if (prior == kNone) {
                m_iHead = next;
            } else {
                m_piNext[prior] = next;
            }
            if (next == kNone) {
                m_iTail = prior;
            } else {
                m_piPrior[next] = prior;
            }
            m_piData1[loc] = kNone;
        } else {  // what is left starts one slot on
            const int i = (loc + 1) % m_iSize;
            m_piData1[i] = CSeqNo::incseq(seqno);
            m_piData2[i] = CSeqNo::seqcmp(m_piData2[loc], m_piData1[i]) > 0 ? m_piData2[loc] : kNone;
            m_piData1[loc] = m_piData2[loc] = kNone;
            m_piNext[i] = m_piNext[loc];
            m_piPrior[i] = m_piPrior[loc];
            if (m_iHead == loc) {
                m_iHead = i;
            } else {
                m_piNext[m_piPrior[i]] = i;
            }
            if (m_iTail == loc) {
                m_iTail = i;
            } else {
                m_piPrior[m_piNext[i]] = i;
            }
        }
        --m_iLength;
        return true;
    }

    // The nearest range before: the head at the latest, since seqno lies after its first number.
    int i = (loc - 1 + m_iSize) % m_iSize;
    while (m_piData1[i] == kNone) i = (i - 1 + m_iSize) % m_iSize;
    if (m_piData2[i] == kNone || CSeqNo::seqcmp(seqno, m_piData2[i]) > 0) return false;

    if (seqno != m_piData2[i]) {  // split: the part after seqno starts one slot on
        const int j = (loc + 1) % m_iSize;
        m_piData1[j] = CSeqNo::incseq(seqno);
        m_piData2[j] = CSeqNo::seqcmp(m_piData2[i], m_piData1[j]) > 0 ? m_piData2[i] : kNone;
        m_piNext[j] = m_piNext[i];
        m_piNext[i] = j;
        m_piPrior[j] = i;
        if (m_iTail == i) {
            m_iTail = j;
        } else {
            m_piPrior[m_piNext[j]] = j;
        }
    }
    m_piData2[i] = seqno == CSeqNo::incseq(m_piData1[i]) ? kNone : CSeqNo::decseq(seqno);
    --m_iLength;
    return true;
}

bool CRcvLossList::remove(int32_t seqno1, int32_t seqno2) {
    // The range comes from the peer and may hold two thousand million numbers, but only listed ones need
    // removing: walk those instead, range by range. A split leaves the rest of a range after it, where
    // this walk has already counted it.
    const auto wanted = [&](int32_t n) {
        return seqno1 <= seqno2 ? n >= seqno1 && n <= seqno2 : n >= seqno1 || n <= seqno2;
    };
    for (int i = m_iHead; i != kNone && m_iLength > 0;) {
        const int32_t first = m_piData1[i];
        const int32_t last = range_end(first, m_piData2[i]);
        const int next = m_piNext[i];
        for (int32_t n = first;; n = CSeqNo::incseq(n)) {
            if (wanted(n)) remove(n);
            if (n == last) break;
        }
        i = next;
    }
    return true;
}

void CRcvLossList::getLossArray(std::span<int32_t> array, int& len, int limit) const {
    limit = std::min(limit, static_cast<int>(array.size()));
    len = 0;
    for (int i = m_iHead; i != kNone && len < limit - 1 && m_iLength > 0; i = m_piNext[i]) {
        if (m_piData2[i] == kNone) {
            array[len++] = m_piData1[i];
        } else {
            array[len++] = static_cast<int32_t>(static_cast<uint32_t>(m_piData1[i]) | kRangeStart);
            array[len++] = m_piData2[i];
        }
    }
}

CACKWindow::CACKWindow(int size) : m_piACKSeqNo(size), m_piACK(size), m_pTimeStamp(size), m_iSize(size) {
    m_piACKSeqNo[0] = kNone;
}

void CACKWindow::store(int32_t seq, int32_t ack) {
    m_piACKSeqNo[m_iHead] = seq;
    m_piACK[m_iHead] = ack;
    m_pTimeStamp[m_iHead] = CTimer::getTime();
    m_iHead = (m_iHead + 1) % m_iSize;
    if (m_iHead == m_iTail) m_iTail = (m_iTail + 1) % m_iSize;
}

int CACKWindow::acknowledge(int32_t seq, int32_t& ack) {
    const int live = (m_iHead - m_iTail + m_iSize) % m_iSize;
    for (int k = 0; k < live; ++k) {
        const int i = (m_iTail + k) % m_iSize;
        if (m_piACKSeqNo[i] != seq) continue;
        ack = m_piACK[i];
        const auto rtt = static_cast<int>(static_cast<uint32_t>(CTimer::getTime() - m_pTimeStamp[i]));
        if (k + 1 == live) {  // the newest: the window empties
            m_iHead = m_iTail = 0;
            m_piACKSeqNo[0] = kNone;
        } else {
            m_iTail = (i + 1) % m_iSize;
        }
        return rtt;
    }
    return -1;
}

CPktTimeWindow::CPktTimeWindow(int psize)
    : m_piPktWindow(m_iAWSize),
      m_piPktReplica(m_iAWSize),
      m_iPWSize(std::max(psize, 2)),
      m_piProbeWindow(m_iPWSize),
      m_piProbeReplica(m_iPWSize) {}

void CPktTimeWindow::onPktArrival() {
    m_CurrArrTime = CTimer::getTime();
    if (m_bArrived) record(m_piPktWindow, m_iPktWindowPtr, m_iPktCount, m_CurrArrTime - m_LastArrTime);
    m_bArrived = true;
    m_LastArrTime = m_CurrArrTime;
}

void CPktTimeWindow::probe1Arrival() {
    m_ProbeTime = CTimer::getTime();
    m_bProbePending = true;
}

void CPktTimeWindow::probe2Arrival() {
    if (!m_bProbePending) return;
    m_bProbePending = false;
    m_CurrArrTime = CTimer::getTime();
    record(m_piProbeWindow, m_iProbeWindowPtr, m_iProbeCount, m_CurrArrTime - m_ProbeTime);
}

void CPktTimeWindow::cancelProbe() {
    m_bProbePending = false;
}

int CPktTimeWindow::getPktRcvSpeed() {
    const NearMedian near = near_median(m_piPktWindow, m_piPktReplica, m_iPktCount);
    if (near.count <= m_iAWSize / 2) return 0;
    return per_second(static_cast<double>(near.sum / near.count));
}

int CPktTimeWindow::getBandwidth() {
    if (m_iProbeCount == 0) return 0;
    // The median itself counts once more, so that a window of scattered probes still says something.
    const NearMedian near = near_median(m_piProbeWindow, m_piProbeReplica, m_iProbeCount);
    return per_second(static_cast<double>(near.sum + near.median) / (near.count + 1));
}

}  // namespace VYX_UDT
