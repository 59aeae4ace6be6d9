// Receive units: packets whose payloads lie in blocks of one buffer, into which the receive thread
// reads datagrams straight from the socket and which the receive buffer then keeps without a copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/address.h"
#include "udt/packet.h"

namespace VYX_UDT {

class CUnit {
public:
    static constexpr int kFree = 0;
    static constexpr int kGood = 1;     // holds a received packet
    static constexpr int kDropped = 3;  // belongs to a message that the sender dropped

    CPacket m_Packet;
    // Set by the receive thread, cleared by the application thread that reads the unit's data.
    std::atomic<int> m_iFlag = kFree;
};

// The pool of units of one receive queue. Units are handed out by the receive thread; the receive
// buffer marks them taken and gives them back, on whichever thread reads.
class CUnitQueue {
public:
    CUnitQueue() = default;
    CUnitQueue(const CUnitQueue&) = delete;
    CUnitQueue& operator=(const CUnitQueue&) = delete;

    // One block of `size` units of `mss` payload bytes each. 0, or -1 without memory.
    int init(int size, int mss, vyx::AddressFamily version);
    // Another block as large as the first, once nine in ten units are in use. 0, or -1.
    int increase();
    // A free unit, or null when all are in use. The pool grows as it fills.
    CUnit* getNextAvailUnit();

    // The receive buffer's side: a unit it keeps, and one it lets go.
    void makeUnitGood(CUnit* unit);
    void makeUnitFree(CUnit* unit);

    int getUsedCount() const { return m_iCount.load(std::memory_order_relaxed); }
    int getTotal() const { return m_iSize; }
    int getPayloadSize() const { return m_iMSS; }
    vyx::AddressFamily getIPVersion() const { return m_iIPversion; }

private:
    struct CQEntry {
        std::unique_ptr<CUnit[]> m_pUnit;
        std::unique_ptr<uint8_t[]> m_pBuffer;
        int m_iSize = 0;
    };

    bool addBlock(int size);

    std::vector<CQEntry> m_Blocks;  // a circle, in this order
    size_t m_iCurrQueue = 0;        // the block where the search starts
    int m_iAvailUnit = 0;           // the unit of that block where it starts
    int m_iSize = 0;                // units in all
    std::atomic<int> m_iCount = 0;  // units in use; only steers growth
    int m_iMSS = 0;
    vyx::AddressFamily m_iIPversion = vyx::AddressFamily::kIpv4;
};

}  // namespace VYX_UDT
