/*
 * Both buffers are rings. Messages to send are cut into fixed-size blocks, written ahead of the
 * reader, read once for first sending, read again by offset for retransmission, and let go from
 * the front once acknowledged; this ring grows before it would fill. Received units sit in a ring
 * of fixed size at their distance from the acknowledged position, and reading moves the start
 * position up towards it. In both rings equal positions mean that there is nothing to read, so one
 * place is counted as unusable.
 */
#include "udt/buffer.h"

#include <cstring>
#include <new>

#include "udt/packet.h"

namespace VYX_UDT {
namespace {

// Both the first size and each growth.
constexpr int kBlocksAtStart = 32;
constexpr int32_t kLastMsgNo = 0x1FFFFFFF;  // never used: the numbers start again at 1

}  // namespace

// A payload below 1 becomes 1, since blocksFor divides by it. The last block links back to the
// first, and all positions start on the same block, which stands for an empty buffer.
CSndBuffer::CSndBuffer(int payload) : m_iMSS(payload > 0 ? payload : 1) {
    Buffer first;
    first.m_pcData = std::make_unique<uint8_t[]>(static_cast<size_t>(kBlocksAtStart) * m_iMSS);
    first.m_pBlocks = std::make_unique<Block[]>(kBlocksAtStart);
    first.m_iSize = kBlocksAtStart;
    for (int i = 0; i < kBlocksAtStart; ++i) {
        first.m_pBlocks[i].m_pcData = first.m_pcData.get() + static_cast<size_t>(i) * m_iMSS;
        first.m_pBlocks[i].m_pNext = &first.m_pBlocks[(i + 1) % kBlocksAtStart];
    }
    m_pBlock = m_pFirstBlock = m_pCurrBlock = first.m_pBlocks.get();
    m_pLastBlock = m_pBlock;
    m_iSize = kBlocksAtStart;
    m_Buffers.push_back(std::move(first));
}

CSndBuffer::~CSndBuffer() = default;

// One block must stay free: with 32 blocks and 31 in use, one more gives 32 >= 32 and the ring
// grows to 64. A full ring would bring m_pLastBlock round to m_pFirstBlock, and readData could
// take that for nothing new.
bool CSndBuffer::makeRoom(int blocks, CUDTException* holder) {
    while (blocks + m_iCount.load() >= m_iSize) {
        try {
            increase();
        } catch (const CUDTException& e) {
            if (!holder) throw;
            holder->setError(e.getMajor(), e.getMinor(), e.getErrno());
            return false;
        }
    }
    return true;
}

template <class Fill>
void CSndBuffer::queue(int blocks, Fill&& fill) {
    const uint64_t now = CTimer::getTime();
    Block* block = m_pLastBlock.load(std::memory_order_relaxed);
    for (int i = 0; i < blocks; ++i, block = block->m_pNext) {
        block->m_iLength = fill(block->m_pcData);
        block->m_iMsgNo = m_iNextMsgNo;
        if (i == 0) block->m_iMsgNo |= static_cast<int32_t>(CPacket::kMsgFirst);
        if (i == blocks - 1) block->m_iMsgNo |= static_cast<int32_t>(CPacket::kMsgLast);
        block->m_OriginTime = now;
        block->m_iTTL = -1;
        block->m_Delivery = {};
    }
    // The release store pairs with the acquire load in readData, so the send thread finds the
    // blocks complete. The count follows, because retransmission and release trust it to cover
    // only written blocks.
    m_pLastBlock.store(block, std::memory_order_release);
    {
        vyx::Lock lock(m_BufLock);
        m_iCount += blocks;
    }
    if (++m_iNextMsgNo == kLastMsgNo) m_iNextMsgNo = 1;
}

void CSndBuffer::addBuffer(std::span<const uint8_t> data, CUDTException* holder) {
    const int len = static_cast<int>(data.size());
    const int blocks = blocksFor(len);
    if (!makeRoom(blocks, holder)) return;
    int copied = 0;
    queue(blocks, [&](uint8_t* out) {
        const int size = std::min(m_iMSS, len - copied);
        std::memcpy(out, data.data() + copied, static_cast<size_t>(size));
        copied += size;
        return size;
    });
}

void CSndBuffer::addBufferVec(std::span<const std::span<const uint8_t>> pieces, int len,
                              CUDTException* holder) {
    size_t total = 0;
    for (const auto piece : pieces) total += piece.size();
    // Limiting len to what the pieces hold keeps the fill below from indexing past the last piece;
    // a negative len becomes 0.
    len = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(len, 0)), total));
    const int blocks = blocksFor(len);
    if (!makeRoom(blocks, holder)) return;

    size_t piece = 0;
    size_t piece_offset = 0;
    int copied = 0;
    queue(blocks, [&](uint8_t* out) {
        int size = 0;
        while (size < m_iMSS && copied < len) {
            const auto from = pieces[piece];
            if (piece_offset == from.size()) {  // used up, or empty
                ++piece;
                piece_offset = 0;
                continue;
            }
            // Bounded by the piece, the block and the message. With 1456-byte blocks and two
            // pieces of 1000, the first block takes 1000 and 456, the second the remaining 544.
            const size_t take = std::min({from.size() - piece_offset, static_cast<size_t>(m_iMSS - size),
                                          static_cast<size_t>(len - copied)});
            std::memcpy(out + size, from.data() + piece_offset, take);
            piece_offset += take;
            size += static_cast<int>(take);
            copied += static_cast<int>(take);
        }
        return size;
    });
}

int CSndBuffer::readData(uint8_t** data, int32_t& msgno, CDeliveryRecord** record) {
    if (m_pCurrBlock == m_pLastBlock.load(std::memory_order_acquire)) return 0;
    *data = m_pCurrBlock->m_pcData;
    msgno = m_pCurrBlock->m_iMsgNo;
    if (record) *record = &m_pCurrBlock->m_Delivery;
    const int len = m_pCurrBlock->m_iLength;
    m_pCurrBlock = m_pCurrBlock->m_pNext;
    return len;
}

int CSndBuffer::readData(uint8_t** data, int offset, int32_t& msgno, int& msglen, CDeliveryRecord** record) {
    vyx::Lock lock(m_BufLock);
    if (offset < 0 || offset >= m_iCount) return 0;
    Block* block = m_pFirstBlock;
    for (int i = 0; i < offset; ++i) block = block->m_pNext;
    *data = block->m_pcData;
    msgno = block->m_iMsgNo;
    msglen = 1;
    if (record) *record = &block->m_Delivery;
    return block->m_iLength;
}

void CSndBuffer::ackData(int count) {
    release(count, [](CDeliveryRecord&) {});
    CTimer::triggerEvent();
}

// All that can fail comes before the links change, so a throw leaves the ring as it was.
void CSndBuffer::increase() {
    const int unit = m_Buffers.front().m_iSize;
    Buffer more;
    more.m_pcData.reset(new (std::nothrow) uint8_t[static_cast<size_t>(unit) * m_iMSS]);
    more.m_pBlocks.reset(new (std::nothrow) Block[unit]);
    if (!more.m_pcData || !more.m_pBlocks) throw CUDTException(3, 2, 0);
    more.m_iSize = unit;
    for (int i = 0; i < unit; ++i) {
        more.m_pBlocks[i].m_pcData = more.m_pcData.get() + static_cast<size_t>(i) * m_iMSS;
        if (i + 1 < unit) more.m_pBlocks[i].m_pNext = &more.m_pBlocks[i + 1];
    }
    try {
        // With the capacity reserved, push_back cannot throw once the ring already points into the
        // new blocks.
        m_Buffers.reserve(m_Buffers.size() + 1);
    } catch (const std::bad_alloc&) {
        throw CUDTException(3, 2, 0);
    }

    // Right after the last block, where the free blocks are: the data keeps its order.
    Block* last = m_pLastBlock.load(std::memory_order_relaxed);
    // The new chain must take over the old successor before last->m_pNext is overwritten. Readers
    // do not follow that link until the block it leaves from has been published.
    more.m_pBlocks[unit - 1].m_pNext = last->m_pNext;
    last->m_pNext = more.m_pBlocks.get();
    m_Buffers.push_back(std::move(more));
    m_iSize += unit;
}

CRcvBuffer::CRcvBuffer(CUnitQueue* queue, int bufsize)
    : m_pUnit(std::make_unique<std::atomic<CUnit*>[]>(static_cast<size_t>(bufsize > 1 ? bufsize : 2))),
      m_iSize(bufsize > 1 ? bufsize : 2),
      m_pUnitQueue(queue) {
    for (int i = 0; i < m_iSize; ++i) m_pUnit[i] = nullptr;
}

CRcvBuffer::~CRcvBuffer() {
    for (int i = 0; i < m_iSize; ++i) {
        if (m_pUnit[i]) releaseAt(i);
    }
}

void CRcvBuffer::releaseAt(int pos) {
    // The exchange empties the slot and takes the pointer in one step, so two callers cannot both
    // hand back the same unit.
    CUnit* unit = m_pUnit[pos].exchange(nullptr);
    if (unit) m_pUnitQueue->makeUnitFree(unit);
}

int CRcvBuffer::addData(CUnit* unit, int offset) {
    if (offset < 0 || offset >= m_iSize) return -1;
    const int pos = (m_iLastAckPos + offset) % m_iSize;
    if (offset > m_iMaxPos) m_iMaxPos = offset;
    if (m_pUnit[pos].load() != nullptr) return -1;
    // Done before the slot shows the unit, since scanMsg and dropMsg test its state as soon as
    // they see the pointer.
    m_pUnitQueue->makeUnitGood(unit);
    m_pUnit[pos].store(unit, std::memory_order_release);
    return 0;
}

void CRcvBuffer::ackData(int len) {
    m_iLastAckPos.store((m_iLastAckPos + len) % m_iSize, std::memory_order_release);
    // The furthest position is measured from the acknowledged one, so it shrinks as that advances:
    // 5 becomes 2 after 3 slots.
    m_iMaxPos = std::max(m_iMaxPos - len, 0);
    CTimer::triggerEvent();
}

int CRcvBuffer::readBuffer(std::span<uint8_t> data) {
    const int len = static_cast<int>(data.size());
    int p = m_iStartPos;
    const int lastack = m_iLastAckPos.load(std::memory_order_acquire);
    int rs = len;
    while (p != lastack && rs > 0) {
        CUnit* unit = m_pUnit[p].load(std::memory_order_acquire);
        if (!unit) {  // a hole that a drop request left, and an ACK then passed
            p = (p + 1) % m_iSize;
            m_iNotch = 0;
            continue;
        }
        const int available = unit->m_Packet.getLength() - m_iNotch;
        const int n = std::min(available, rs);
        if (n > 0)
            std::memcpy(data.data() + (len - rs), unit->m_Packet.m_pcData + m_iNotch, static_cast<size_t>(n));
        // A unit is released only when read to its end. Reading 1000 bytes of a 1456-byte unit
        // sets the notch to 1000, and the next call starts with the 456 left.
        if (rs >= available) {
            releaseAt(p);
            p = (p + 1) % m_iSize;
            m_iNotch = 0;
        } else {
            m_iNotch += rs;
        }
        rs -= n;
    }
    m_iStartPos = p;
    return len - rs;
}

int CRcvBuffer::getAvailBufSize() const {
    return m_iSize - getRcvDataSize() - 1;
}

int CRcvBuffer::getRcvDataSize() const {
    // Adding m_iSize keeps the difference from going negative after a wrap: start 6, acknowledged
    // 2 and size 8 give 4 slots, which leaves getAvailBufSize 3.
    return (m_iLastAckPos - m_iStartPos + m_iSize) % m_iSize;
}

// Units are only marked here and keep their slots; scanMsg then treats a marked unit like a hole
// and releases it when it comes to the front.
void CRcvBuffer::dropMsg(int32_t msgno) {
    // Up to and with the furthest slot that holds data.
    const int end = (m_iLastAckPos + m_iMaxPos + 1) % m_iSize;
    for (int i = m_iStartPos; i != end; i = (i + 1) % m_iSize) {
        CUnit* unit = m_pUnit[i].load();
        if (!unit || unit->m_Packet.getMsgSeq() != (msgno & CPacket::kMsgNoMask)) continue;
        // The receive thread drops while the reader may be releasing the same unit; it cannot wait for
        // the reader, who holds the receive lock while it waits for data. Only a unit still held is
        // marked: marking one already freed would keep it from the pool for good.
        int held = CUnit::kGood;
        unit->m_iFlag.compare_exchange_strong(held, CUnit::kDropped);
    }
}

bool CRcvBuffer::scanMsg(int& start, int& end, bool& passack) {
    if (m_iStartPos == m_iLastAckPos && m_iMaxPos <= 0) return false;

    const auto good = [&](int pos) {
        CUnit* unit = m_pUnit[pos].load();
        return unit && unit->m_iFlag == CUnit::kGood ? unit : nullptr;
    };

    // Drop what cannot become a whole message at the front.
    while (m_iStartPos != m_iLastAckPos) {
        const int pos = m_iStartPos;
        if (!m_pUnit[pos].load()) {
            m_iStartPos = (pos + 1) % m_iSize;
            continue;
        }
        CUnit* first = good(pos);
        if (first && first->m_Packet.getMsgBoundary() > 1) {
            bool whole = true;
            // Boundary 2 is a first block, 1 a last, 3 both and 0 a middle one. Reaching the
            // acknowledged position without a gap leaves `whole` true: the rest may still arrive,
            // so the message stays.
            for (int i = pos; i != m_iLastAckPos; i = (i + 1) % m_iSize) {
                CUnit* unit = good(i);
                if (!unit) {
                    whole = false;
                    break;
                }
                if (unit->m_Packet.getMsgBoundary() == 1 || unit->m_Packet.getMsgBoundary() == 3) break;
            }
            if (whole) break;
        }
        releaseAt(pos);
        m_iStartPos = (pos + 1) % m_iSize;
    }

    start = -1;
    end = m_iStartPos;
    passack = m_iStartPos == m_iLastAckPos;
    bool found = false;
    // The search goes past the acknowledged slots to the furthest one with data: 3 acknowledged
    // slots and m_iMaxPos 2 make n 5, so six slots are looked at.
    for (int i = 0, n = m_iMaxPos + getRcvDataSize(); i <= n; ++i) {
        if (CUnit* unit = good(end)) {
            switch (unit->m_Packet.getMsgBoundary()) {
                case 3:
                    start = end, found = true;
                    break;
                case 2:
                    start = end;
                    break;
                case 1:
                    found = start != -1;
                    break;
                default:
                    break;
            }
            if (found) {
                // Past the acknowledged position a message counts only when its order flag is
                // clear; one that must keep its order is passed over and the search goes on.
                if (!passack || !unit->m_Packet.getMsgOrderFlag()) break;
                found = false;
            }
        } else {
            // A gap ends the message begun, so a later last block cannot be joined to it.
            start = -1;
        }
        end = (end + 1) % m_iSize;
        if (end == m_iLastAckPos) passack = true;
    }
    // A message larger than the buffer.
    if (!found && start != -1 && (end + 1) % m_iSize == start) found = true;
    return found;
}

}  // namespace VYX_UDT
