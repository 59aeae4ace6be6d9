// A connection's send and receive buffers.
//
// The send buffer keeps the application's data, cut into payload-sized blocks, from the moment it is
// queued until the peer acknowledges it, so that lost packets can be sent again. The receive buffer is a
// ring of receive units placed by their distance from the last acknowledged packet, from which the
// application reads acknowledged data in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kernel/thread.h"
#include "udt/delivery.h"
#include "udt/exception.h"
#include "udt/timer.h"
#include "udt/unit.h"

namespace VYX_UDT {

// Threads: the application's sending thread appends; the send thread reads new blocks without the lock,
// and old ones for retransmission under it; the engine's ACK handling (receive thread) releases blocks.
// The first unacknowledged block and the last block thus each have one writer, and the last block and
// the count publish what the sending thread has written. A block's data and delivery record stay valid
// only until its release, which the engine keeps apart from the send thread's reads with its ACK lock.
class CSndBuffer {
public:
    // Blocks of `payload` bytes, 32 to begin with.
    explicit CSndBuffer(int payload = 1456);
    CSndBuffer(const CSndBuffer&) = delete;
    CSndBuffer& operator=(const CSndBuffer&) = delete;
    ~CSndBuffer();

    // Queues `data` as one message. When the buffer cannot grow for it, nothing is queued and the error
    // (3, 2) goes into `holder`, or is thrown when there is none.
    void addBuffer(std::span<const uint8_t> data, CUDTException* holder = nullptr);
    // The same for a message given in pieces, `len` bytes of them in all; empty pieces are skipped.
    void addBufferVec(std::span<const std::span<const uint8_t>> pieces, int len,
                      CUDTException* holder = nullptr);

    // The next block never sent: its length (0 when there is none), data, message word and delivery
    // record. The send thread's, without the lock.
    int readData(uint8_t** data, int32_t& msgno, CDeliveryRecord** record = nullptr);
    // The block `offset` places after the first unacknowledged one, to send it again: its length, or 0
    // when the buffer holds no such block. `msglen` is only set for an expired message, which no block
    // of this library ever is.
    int readData(uint8_t** data, int offset, int32_t& msgno, int& msglen, CDeliveryRecord** record = nullptr);

    // Releases the first `count` blocks, acknowledged by the peer; `delivered` (if given) is shown each
    // block's delivery record first.
    void ackData(int count);
    template <class Delivered>
    void ackData(int count, Delivered&& delivered);
    // Shows `reported` the delivery records of the unacknowledged blocks numbered `from` to `to`
    // (the first unacknowledged one is 1), which a loss report shows received.
    template <class Reported>
    void markDelivered(int from, int to, Reported&& reported);

    // Blocks holding unacknowledged data.
    int getCurrBufSize() const { return m_iCount.load(std::memory_order_acquire); }
    // Blocks in all.
    int getSize() const { return m_iSize; }

    // Adds as many blocks as the buffer began with; throws CUDTException (3, 2) without memory.
    void increase();

private:
    struct Block {
        uint8_t* m_pcData = nullptr;
        int m_iLength = 0;
        int32_t m_iMsgNo = 0;       // bit 31 first block, bit 30 last block, bits 0-28 message number
        uint64_t m_OriginTime = 0;  // microseconds, when queued
        int m_iTTL = -1;            // milliseconds; -1: never expires, which every block here is
        CDeliveryRecord m_Delivery;
        Block* m_pNext = nullptr;  // the blocks form one circle
    };
    struct Buffer {
        std::unique_ptr<uint8_t[]> m_pcData;
        std::unique_ptr<Block[]> m_pBlocks;
        int m_iSize = 0;
    };

    int blocksFor(int len) const { return len / m_iMSS + (len % m_iMSS != 0 ? 1 : 0); }
    bool makeRoom(int blocks, CUDTException* holder);
    // Fills `blocks` blocks from the last one on with what `fill` copies into each, and publishes them.
    template <class Fill>
    void queue(int blocks, Fill&& fill);
    template <class Visit>
    void release(int count, Visit&& visit);

    vyx::vyx_mutex_t m_BufLock;
    std::vector<Buffer> m_Buffers;
    Block* m_pBlock = nullptr;                   // where the circle was made
    Block* m_pFirstBlock = nullptr;              // the first unacknowledged block
    Block* m_pCurrBlock = nullptr;               // the next block never sent
    std::atomic<Block*> m_pLastBlock = nullptr;  // the next free block
    int32_t m_iNextMsgNo = 1;
    int m_iSize = 0;
    int m_iMSS;
    std::atomic<int> m_iCount = 0;
};

// No lock of its own: the receive thread adds, acknowledges and drops, an application thread reads,
// and the engine's receive lock keeps readBuffer and scanMsg apart. The positions, slots and unit
// states are atomic, so each side sees what the other has published.
class CRcvBuffer {
public:
    CRcvBuffer(CUnitQueue* queue, int bufsize = 65536);
    CRcvBuffer(const CRcvBuffer&) = delete;
    CRcvBuffer& operator=(const CRcvBuffer&) = delete;
    // Units still held go back to the pool.
    ~CRcvBuffer();

    // Keeps `unit` `offset` slots after the last acknowledged one: 0, or -1 when that slot is taken (a
    // duplicate) or out of the buffer's reach.
    int addData(CUnit* unit, int offset);
    // `len` more slots are acknowledged and can be read.
    void ackData(int len);
    // Copies acknowledged data in order: the bytes copied.
    int readBuffer(std::span<uint8_t> data);
    // Free slots; one is always kept, so that full and empty differ.
    int getAvailBufSize() const;
    // Acknowledged slots.
    int getRcvDataSize() const;
    // Marks the units of message `msgno` dropped.
    void dropMsg(int32_t msgno);
    // Whether a whole message can be read, for datagram sockets: its first slot in `start`, its last in
    // `end`, and whether it reaches past the acknowledged slots in `passack`. Drops broken messages at
    // the front first.
    bool scanMsg(int& start, int& end, bool& passack);

private:
    void releaseAt(int pos);

    std::unique_ptr<std::atomic<CUnit*>[]> m_pUnit;
    int m_iSize;
    CUnitQueue* m_pUnitQueue;
    std::atomic<int> m_iStartPos = 0;    // the slot read next
    std::atomic<int> m_iLastAckPos = 0;  // one past the last acknowledged slot
    std::atomic<int> m_iMaxPos = 0;      // the furthest slot with data, counted from the last ACK position
    int m_iNotch = 0;                    // bytes of the start slot's unit already read
};

template <class Visit>
void CSndBuffer::release(int count, Visit&& visit) {
    vyx::Lock lock(m_BufLock);
    count = std::min(count, m_iCount.load());
    for (int i = 0; i < count; ++i) {
        visit(m_pFirstBlock->m_Delivery);
        m_pFirstBlock = m_pFirstBlock->m_pNext;
    }
    if (count > 0) m_iCount -= count;
}

template <class Delivered>
void CSndBuffer::ackData(int count, Delivered&& delivered) {
    release(count, delivered);
    CTimer::triggerEvent();
}

template <class Reported>
void CSndBuffer::markDelivered(int from, int to, Reported&& reported) {
    vyx::Lock lock(m_BufLock);
    to = std::min(to, m_iCount.load());
    Block* block = m_pFirstBlock;
    for (int number = 1; number <= to; ++number, block = block->m_pNext) {
        if (number >= from) reported(block->m_Delivery);
    }
}

}  // namespace VYX_UDT
