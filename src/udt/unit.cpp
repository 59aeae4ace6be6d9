#include "udt/unit.h"

#include <new>

namespace VYX_UDT {

bool CUnitQueue::addBlock(int size) {
    CQEntry block;
    block.m_pUnit.reset(new (std::nothrow) CUnit[size]);
    block.m_pBuffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size) * m_iMSS]);
    if (!block.m_pUnit || !block.m_pBuffer) return false;
    block.m_iSize = size;
    for (int i = 0; i < size; ++i) {
        CPacket& packet = block.m_pUnit[i].m_Packet;
        packet.m_pcData = block.m_pBuffer.get() + static_cast<size_t>(i) * m_iMSS;
        packet.setLength(m_iMSS);
    }
    try {
        m_Blocks.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_iSize += size;
    return true;
}

int CUnitQueue::init(int size, int mss, vyx::AddressFamily version) {
    m_iMSS = mss;
    m_iIPversion = version;
    if (size < 1 || mss < 0 || !addBlock(size)) return -1;
    m_iCurrQueue = 0;
    m_iAvailUnit = 0;
    return 0;
}

int CUnitQueue::increase() {
    if (m_Blocks.empty()) return -1;
    int used = 0;
    for (const CQEntry& block : m_Blocks) {
        for (int i = 0; i < block.m_iSize; ++i) used += block.m_pUnit[i].m_iFlag != CUnit::kFree;
    }
    m_iCount = used;
    if (static_cast<double>(used) / m_iSize < 0.9) return -1;
    return addBlock(m_Blocks.front().m_iSize) ? 0 : -1;
}

CUnit* CUnitQueue::getNextAvailUnit() {
    if (m_Blocks.empty()) return nullptr;
    if (m_iCount * 10 > m_iSize * 9) increase();
    if (m_iCount >= m_iSize) return nullptr;

    // Once round every block, and back to where the search began.
    for (size_t visited = 0; visited <= m_Blocks.size(); ++visited) {
        CQEntry& block = m_Blocks[m_iCurrQueue];
        for (; m_iAvailUnit < block.m_iSize; ++m_iAvailUnit) {
            if (block.m_pUnit[m_iAvailUnit].m_iFlag == CUnit::kFree) return &block.m_pUnit[m_iAvailUnit];
        }
        if (block.m_pUnit[0].m_iFlag == CUnit::kFree) {
            m_iAvailUnit = 0;
            return &block.m_pUnit[0];
        }
        m_iCurrQueue = (m_iCurrQueue + 1) % m_Blocks.size();
        m_iAvailUnit = 0;
    }
    increase();
    return nullptr;
}

void CUnitQueue::makeUnitGood(CUnit* unit) {
    unit->m_iFlag = CUnit::kGood;
    ++m_iCount;
}

void CUnitQueue::makeUnitFree(CUnit* unit) {
    unit->m_iFlag = CUnit::kFree;
    --m_iCount;
}

}  // namespace VYX_UDT
