// The per-connection bookkeeping of the engine: the sender's list of sequence numbers to send again,
// the receiver's list of those still missing, the window that matches an ACK2 to its ACK, and the
// window that turns packet arrival intervals into a receive speed and a link capacity.
//
// Both loss lists keep ranges in an array indexed by position: a range starting at s sits in slot
// (head slot + seqoff(first number at the head, s)) modulo size, so a range at or near the head is found
// without a walk, and the lists never allocate after construction. Every listed number must therefore
// lie within `size` numbers of the head: the engine keeps the sender's list to twice its flow window
// and the receiver's to its flight flag size.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/thread.h"

namespace VYX_UDT {

// Shared by the application's send path, the ACK and NAK handling and the timers: each operation takes
// the list's lock.
class CSndLossList {
public:
    explicit CSndLossList(int size = 1024);
    CSndLossList(const CSndLossList&) = delete;
    CSndLossList& operator=(const CSndLossList&) = delete;

    // Adds [seqno1, seqno2] (one number when they are equal) and returns how many numbers were not
    // listed before. A range that runs backwards, or holds a negative number, adds nothing.
    int insert(int32_t seqno1, int32_t seqno2);
    // Removes every number up to and including seqno.
    void remove(int32_t seqno);
    int getLossLength() const { return m_iLength.load(std::memory_order_relaxed); }
    // Takes the first number out of the list, or gives -1 when it is empty.
    int32_t getLostSeq();

private:
    std::vector<int32_t> m_piData1;  // first numbers; -1: slot empty
    std::vector<int32_t> m_piData2;  // last numbers; -1: a single number
    std::vector<int> m_piNext;       // the next range in sequence order, -1 at the end
    int m_iHead = -1;
    std::atomic<int> m_iLength = 0;  // read without the lock to skip an empty list quickly
    int m_iSize;
    int m_iLastInsertPos = -1;  // where the walk of the next insertion starts, -1 when unset
    vyx::vyx_mutex_t m_ListLock;
};

// Used by the receive thread alone.
class CRcvLossList {
public:
    explicit CRcvLossList(int size = 1024);
    CRcvLossList(const CRcvLossList&) = delete;
    CRcvLossList& operator=(const CRcvLossList&) = delete;

    // Appends newly detected losses, which lie above every listed number; anything else is ignored.
    void insert(int32_t seqno1, int32_t seqno2);
    // Removes one number (its packet arrived): true when it was listed.
    bool remove(int32_t seqno);
    // Removes every listed number from seqno1 to seqno2, which may wrap past the largest number.
    bool remove(int32_t seqno1, int32_t seqno2);
    int getLossLength() const { return m_iLength; }
    // -1 when nothing is listed.
    int32_t getFirstLostSeq() const { return m_iLength == 0 ? -1 : m_piData1[m_iHead]; }
    // The loss report of a NAK, at most `limit` words: a single number as itself, a range as its first
    // number with bit 31 set followed by its last.
    void getLossArray(std::span<int32_t> array, int& len, int limit) const;

private:
    std::vector<int32_t> m_piData1;
    std::vector<int32_t> m_piData2;
    std::vector<int> m_piNext;
    std::vector<int> m_piPrior;
    int m_iHead = -1;
    int m_iTail = -1;
    int m_iLength = 0;
    int m_iSize;
};

// The ACKs sent lately, for the RTT that their ACK2 answers measure. Receive thread only.
class CACKWindow {
public:
    explicit CACKWindow(int size = 1024);

    // Records ACK number `seq`, which acknowledged data up to `ack`, as sent now. The oldest entry makes
    // room when the window is full.
    void store(int32_t seq, int32_t ack);
    // For the ACK2 of ACK number `seq`: the microseconds since that ACK went out, with the sequence it
    // acknowledged in `ack`; older entries are dropped with it. -1 when it is not in the window.
    int acknowledge(int32_t seq, int32_t& ack);

private:
    std::vector<int32_t> m_piACKSeqNo;
    std::vector<int32_t> m_piACK;
    std::vector<uint64_t> m_pTimeStamp;
    int m_iSize;
    int m_iHead = 0;  // the next slot to write
    int m_iTail = 0;  // the oldest live slot; empty when it equals the head
};

// Receive thread only. Only intervals actually measured count: until a window has filled, its estimates
// come from the slots written so far, and say nothing (0) while those are too few.
class CPktTimeWindow {
public:
    // `psize` probe intervals: the engine's receive window keeps 64, its send window 16.
    explicit CPktTimeWindow(int psize = 16);

    // Every data packet, when the connection does not run BBR. The first only starts the clock.
    void onPktArrival();
    // The first and the second packet of a probing pair (sequence numbers ending in 0 and 1 in binary).
    // The second records the pair's spacing only while its first is pending: from `probe1Arrival` until
    // the next `probe2Arrival` or `cancelProbe`.
    void probe1Arrival();
    void probe2Arrival();
    // A packet arrived that cannot be part of a clean pair: a pending first pairs with nothing.
    void cancelProbe();

    // Packets per second over the intervals near their median; 0 while fewer than 9 are.
    int getPktRcvSpeed();
    // Packets per second that the link carries, from the probe pairs' spacing; 0 before any is usable.
    int getBandwidth();

private:
    static constexpr int m_iAWSize = 16;

    std::vector<int32_t> m_piPktWindow;  // arrival intervals, microseconds
    std::vector<int32_t> m_piPktReplica;
    int m_iPktWindowPtr = 0;
    int m_iPktCount = 0;  // arrival intervals measured, at most m_iAWSize
    int m_iPWSize;
    std::vector<int32_t> m_piProbeWindow;  // probe pair intervals, microseconds
    std::vector<int32_t> m_piProbeReplica;
    int m_iProbeWindowPtr = 0;
    int m_iProbeCount = 0;  // probe intervals measured, at most m_iPWSize
    uint64_t m_LastArrTime = 0;
    uint64_t m_CurrArrTime = 0;
    uint64_t m_ProbeTime = 0;
    bool m_bArrived = false;       // m_LastArrTime holds an arrival
    bool m_bProbePending = false;  // m_ProbeTime holds a pair's first, which its second may follow
};

}  // namespace VYX_UDT
