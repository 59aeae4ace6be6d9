#include "udt/queue.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "udt/core.h"
#include "udt/exception.h"
#include "udt/hooks.h"
#include "udt/ip_address.h"

namespace VYX_UDT {
namespace {

// A connection request unanswered for longer than this is sent again.
constexpr uint64_t kRequestIntervalUs = 250'000;
// Connections that no packet has woken run their timers at least this often.
constexpr int64_t kTimerPassUs = 100'000;
// Packets kept for a connecting socket whose connect call has not collected them yet.
constexpr size_t kMaxStoredPackets = 17;
// How long the connect call waits for one of them.
constexpr int kStoredPacketWaitMs = 1000;

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The send schedule.

CSndUList::CSndUList(vyx::vyx_mutex_t& windowLock, CEvent& windowCond, CTimer& timer)
    : m_pHeap(kArrayLength, nullptr), m_WindowLock(windowLock), m_WindowCond(windowCond), m_Timer(timer) {}

void CSndUList::update(const CUDT* u, bool reschedule) {
    CGuard guard(m_ListLock);
    CSNode* n = u->getSNode();
    if (n->m_iHeapLoc >= 0) {
        if (!reschedule) return;
        if (n->m_iHeapLoc == 0) {
            n->m_llTimeStamp = 1;
            m_Timer.interrupt();
            return;
        }
        remove_(u);
    }
    insert_(1, u);
}

int CSndUList::pop(vyx::vyx_sock_addr_t& addr, CPacket& pkt) {
    CGuard guard(m_ListLock);
    if (m_iLastEntry < 0) return -1;
    if (static_cast<int64_t>(CTimer::rdtsc()) < m_pHeap[0]->m_llTimeStamp) return -1;

    CUDT* u = m_pHeap[0]->m_pUDT;
    remove_(u);
    if (!u->isConnected() || u->isBroken()) return -1;

    uint64_t ts = 0;
    if (u->packData(pkt, ts) <= 0) return -1;
    const vyx::vyx_sock_addr_t* peer = u->getPeerAddr();
    if (!peer) return -1;
    addr = *peer;
    if (ts > 0) insert_(static_cast<int64_t>(ts), u);
    return 1;
}

void CSndUList::remove(const CUDT* u) {
    // Under the list lock, which pop holds while it packs: a pass that holds `u` ends first.
    CGuard guard(m_ListLock);
    u->getSNode()->m_bWithdrawn = true;
    remove_(u);
}

uint64_t CSndUList::getNextProcTime() {
    CGuard guard(m_ListLock);
    if (m_iLastEntry < 0) return 0;
    return static_cast<uint64_t>(m_pHeap[0]->m_llTimeStamp);
}

void CSndUList::insert_(int64_t ts, const CUDT* u) {
    CSNode* n = u->getSNode();
    // A withdrawn connection may yet be asked for by threads that saw it open (an ACK, a send).
    if (n->m_iHeapLoc >= 0 || n->m_bWithdrawn) return;

    // The heap grows rather than refuse a connection: a port may carry any number of them.
    if (m_iLastEntry + 1 == static_cast<int>(m_pHeap.size())) {
        try {
            m_pHeap.resize(m_pHeap.size() * 2, nullptr);
        } catch (const std::bad_alloc&) {
            return;  // unscheduled until its next update
        }
    }

    int pos = ++m_iLastEntry;
    m_pHeap[pos] = n;
    n->m_llTimeStamp = ts;
    n->m_iHeapLoc = pos;
    pos = siftUp(pos);

    if (pos == 0) m_Timer.interrupt();
    if (m_iLastEntry == 0) {
        CGuard window(m_WindowLock);
        m_WindowCond.set();
    }
}

void CSndUList::remove_(const CUDT* u) {
    CSNode* n = u->getSNode();
    const int pos = n->m_iHeapLoc;
    if (pos >= 0) {
        CSNode* last = m_pHeap[m_iLastEntry];
        m_pHeap[m_iLastEntry] = nullptr;
        --m_iLastEntry;
        if (last != n) {
            // The last node may belong above the hole as well as below it.
            m_pHeap[pos] = last;
            last->m_iHeapLoc = pos;
            siftDown(siftUp(pos));
        }
        n->m_iHeapLoc = -1;
    }
    if (m_iLastEntry == 0) m_Timer.interrupt();
}

int CSndUList::siftUp(int pos) {
    while (pos > 0) {
        const int parent = (pos - 1) / 2;
        if (m_pHeap[parent]->m_llTimeStamp <= m_pHeap[pos]->m_llTimeStamp) break;
        swapNodes(pos, parent);
        pos = parent;
    }
    return pos;
}

void CSndUList::siftDown(int pos) {
    for (int child = pos * 2 + 1; child <= m_iLastEntry; child = pos * 2 + 1) {
        if (child + 1 <= m_iLastEntry && m_pHeap[child]->m_llTimeStamp > m_pHeap[child + 1]->m_llTimeStamp) {
            ++child;
        }
        if (m_pHeap[pos]->m_llTimeStamp <= m_pHeap[child]->m_llTimeStamp) break;
        swapNodes(pos, child);
        pos = child;
    }
}

void CSndUList::swapNodes(int a, int b) {
    std::swap(m_pHeap[a], m_pHeap[b]);
    m_pHeap[a]->m_iHeapLoc = a;
    m_pHeap[b]->m_iHeapLoc = b;
}

// ---------------------------------------------------------------------------------------------------
// The send queue.

CSndQueue::CSndQueue() = default;

CSndQueue::~CSndQueue() {
    m_bClosing = true;
    m_WindowCond.set();
    if (m_pTimer) m_pTimer->interrupt();  // a sleep towards a far due time ends now
    if (m_WorkerThread) {
        m_ExitCond.wait();
        vyx::vyx_thread_join(std::move(m_WorkerThread), vyx::platform::kWaitForever);
    }
}

void CSndQueue::init(CChannel* c, CTimer* t) {
    m_pChannel = c;
    m_pTimer = t;
    m_pSndUList = std::make_unique<CSndUList>(m_WindowLock, m_WindowCond, *m_pTimer);
    m_Room.resize(CPacket::m_iMaxPayloadSize);
    m_WorkerThread = vyx::vyx_thread_create([this] { worker(); }, "udt_snd");
    if (!m_WorkerThread) throw CUDTException(3, 1, -1);
}

int CSndQueue::sendto(const vyx::vyx_sock_addr_t& addr, CPacket& packet) {
    return m_pChannel->sendto(addr, packet);
}

void CSndQueue::worker() {
    for (;;) {
        // Read before the schedule and the closing flag: a new top, or the close, that comes after
        // them then ends the sleep instead of waiting behind an older due time.
        const uint64_t interruptions = m_pTimer->interruptions();
        if (m_bClosing) break;
        const uint64_t ts = m_pSndUList->getNextProcTime();
        if (ts == 0) {
            m_WindowCond.wait();
            continue;
        }
        if (CTimer::rdtsc() < ts) m_pTimer->sleepto(ts, interruptions);
        if (m_bClosing) break;

        CPacket pkt;
        pkt.m_pcData = m_Room.data();
        pkt.setLength(static_cast<int>(m_Room.size()));
        vyx::vyx_sock_addr_t addr;
        if (m_pSndUList->pop(addr, pkt) > 0) m_pChannel->sendto(addr, pkt);
    }
    m_ExitCond.set();
}

// ---------------------------------------------------------------------------------------------------
// The receive list.

void CRcvUList::insert(const CUDT* u) {
    CRNode* n = u->getRNode();
    n->m_llTimeStamp = static_cast<int64_t>(CTimer::rdtsc());
    n->m_pPrev = m_pLast;
    n->m_pNext = nullptr;
    if (m_pLast) {
        m_pLast->m_pNext = n;
    } else {
        m_pUList = n;
    }
    m_pLast = n;
}

void CRcvUList::remove(const CUDT* u) {
    CRNode* n = u->getRNode();
    if (n != m_pUList && !n->m_pPrev) return;  // not linked
    (n->m_pPrev ? n->m_pPrev->m_pNext : m_pUList) = n->m_pNext;
    (n->m_pNext ? n->m_pNext->m_pPrev : m_pLast) = n->m_pPrev;
    n->m_pPrev = n->m_pNext = nullptr;
}

void CRcvUList::update(const CUDT* u) {
    CRNode* n = u->getRNode();
    if (!n->m_bOnList) return;
    if (n != m_pLast) {
        remove(u);
        insert(u);
    } else {
        n->m_llTimeStamp = static_cast<int64_t>(CTimer::rdtsc());
    }
}

// ---------------------------------------------------------------------------------------------------
// The socket-id hash.

CHash::~CHash() {
    for (CBucket* b : m_pBucket) {
        while (b) {
            CBucket* next = b->m_pNext;
            delete b;
            b = next;
        }
    }
}

void CHash::init(int size) {
    m_pBucket.assign(static_cast<size_t>(std::max(size, 1)), nullptr);
    m_iHashSize = static_cast<int>(m_pBucket.size());
}

CUDT* CHash::lookup(int32_t id) {
    for (CBucket* b = m_pBucket[chain(id)]; b; b = b->m_pNext) {
        if (b->m_iID == id) return b->m_pUDT;
    }
    return nullptr;
}

void CHash::insert(int32_t id, CUDT* u) {
    CBucket*& head = m_pBucket[chain(id)];
    head = new CBucket{id, u, head};
}

void CHash::remove(int32_t id) {
    for (CBucket** link = &m_pBucket[chain(id)]; *link; link = &(*link)->m_pNext) {
        if ((*link)->m_iID == id) {
            CBucket* gone = *link;
            *link = gone->m_pNext;
            delete gone;
            return;
        }
    }
}

size_t CHash::chain(int32_t id) const {
    // Ids are positive; the cast keeps a stray negative one inside the table.
    return static_cast<uint32_t>(id) % static_cast<uint32_t>(m_iHashSize);
}

// ---------------------------------------------------------------------------------------------------
// The connector list.

void CRendezvousQueue::insert(UDTSOCKET id, CUDT* u, vyx::AddressFamily ipv, const vyx::vyx_sock_addr_t& addr,
                              uint64_t ttl) {
    CGuard guard(m_RIDVectorLock);
    m_lRendezvousID.push_back(CRL{id, u, ipv, addr, ttl});
}

void CRendezvousQueue::remove(UDTSOCKET id) {
    CGuard guard(m_RIDVectorLock);
    const auto it = std::find_if(m_lRendezvousID.begin(), m_lRendezvousID.end(),
                                 [id](const CRL& r) { return r.m_iID == id; });
    if (it != m_lRendezvousID.end()) m_lRendezvousID.erase(it);
}

CUDT* CRendezvousQueue::retrieve(const vyx::vyx_sock_addr_t& addr, UDTSOCKET& id) {
    CGuard guard(m_RIDVectorLock);
    for (const CRL& r : m_lRendezvousID) {
        if (CIPAddress::ipcmp(addr, r.m_PeerAddr, r.m_iIPversion) && (id == 0 || id == r.m_iID)) {
            id = r.m_iID;
            return r.m_pUDT;
        }
    }
    return nullptr;
}

void CRendezvousQueue::updateConnStatus(CChannel& channel) {
    CGuard guard(m_RIDVectorLock);
    if (m_lRendezvousID.empty()) return;
    for (const CRL& r : m_lRendezvousID) {
        CUDT* u = r.m_pUDT;
        // A blocking connect resends its requests itself, from its own thread.
        if (u->isSynRecving()) continue;
        const uint64_t now = CTimer::getTime();
        const uint64_t last = u->getLastReqTime();
        if (now <= last || now - last <= kRequestIntervalUs) continue;
        if (now >= r.m_ullTTL) {
            u->stopConnecting();  // the connect reports a time-out
            continue;
        }

        std::vector<uint8_t> request;
        int size = 0;
        try {
            request.resize(static_cast<size_t>(std::max(u->getPayloadSize(), CHandShake::m_iContentSize)));
        } catch (const std::bad_alloc&) {
            continue;  // tried again on the next pass
        }
        if (u->getConnReq().serialize(request, size) != 0) continue;
        CPacket packet;
        packet.pack(CPacket::kHandShake, nullptr, request.data(), size);
        packet.m_iID = u->isRendezvous() ? u->getResponseID() : 0;
        u->tagPacket(packet);
        channel.sendto(r.m_PeerAddr, packet);
        u->setLastReqTime(now);
    }
}

// ---------------------------------------------------------------------------------------------------
// The receive queue.

CRcvQueue::CRcvQueue() = default;

CRcvQueue::~CRcvQueue() {
    m_bClosing = true;
    if (m_WorkerThread) vyx::vyx_thread_join(std::move(m_WorkerThread), vyx::platform::kWaitForever);
}

void CRcvQueue::init(int qsize, int payload, vyx::AddressFamily version, int hsize, CChannel* c, CTimer* t) {
    m_iPayloadSize = payload;
    if (m_UnitQueue.init(qsize, payload, version) != 0) throw CUDTException(3, 2, 0);
    m_pHash = std::make_unique<CHash>();
    m_pHash->init(hsize);
    m_pChannel = c;
    m_pTimer = t;
    m_pRcvUList = std::make_unique<CRcvUList>();
    m_pRendezvousQueue = std::make_unique<CRendezvousQueue>();
    m_bWorkerDone = false;
    m_WorkerThread = vyx::vyx_thread_create([this] { worker(); }, "udt_rcv");
    if (!m_WorkerThread) {
        m_bWorkerDone = true;
        throw CUDTException(3, 1, -1);
    }
}

void CRcvQueue::worker() {
    vyx::vyx_sock_addr_t addr;
    while (!m_bClosing) {
        m_pTimer->tick();
        // A pass that runs out of memory loses at most its datagram, which the peer sends again; the
        // thread goes on, since its sockets are destroyed only once it has let go of them.
        try {
            // The hash first, as it is what may run out of memory: the entry stays queued until both
            // hold it, for a connection that neither held would never be served nor timed out.
            while (CUDT* u = firstNewEntry()) {
                m_pHash->insert(u->getSocketID(), u);
                m_pRcvUList->insert(u);
                dropFirstNewEntry();
            }

            if (CUnit* unit = m_UnitQueue.getNextAvailUnit()) {
                unit->m_Packet.setLength(m_iPayloadSize);
                if (m_pChannel->recvfrom(addr, unit->m_Packet) >= 0) dispatch(addr, unit);
            } else {
                discardOne();
            }

            timerPass();
            ackPass();
            m_pRendezvousQueue->updateConnStatus(*m_pChannel);
        } catch (const std::bad_alloc&) {
        }
        m_iPasses.fetch_add(1, std::memory_order_release);
    }
    m_bWorkerDone = true;
    m_ExitCond.set();
}

void CRcvQueue::awaitPass() const {
    // A pass waits at most 1 ms for a datagram; the limit is only for a thread that never comes back.
    constexpr int kLimitMs = 1000;
    const uint64_t seen = m_iPasses.load(std::memory_order_acquire);
    for (int waited = 0; waited < kLimitMs && !m_bWorkerDone; ++waited) {
        if (m_iPasses.load(std::memory_order_acquire) != seen) return;
        vyx::platform::sleep_ms(1);
    }
}

void CRcvQueue::discardOne() {
    // No unit is free: the datagram is read all the same, so that the port does not clog, and dropped.
    // The sender resends what is lost.
    std::vector<uint8_t> scratch;
    try {
        scratch.resize(static_cast<size_t>(std::max(m_iPayloadSize, 0)));
    } catch (const std::bad_alloc&) {
        return;
    }
    CPacket temp;
    temp.m_pcData = scratch.data();
    temp.setLength(m_iPayloadSize);
    vyx::vyx_sock_addr_t addr;
    if (m_pChannel->recvfrom(addr, temp) >= 0 && temp.getFlag() == 1 &&
        temp.getType() == CPacket::kHandShake) {
        logDroppedHandshake(addr, temp);
    }
    temp.m_pcData = nullptr;
}

void CRcvQueue::dispatch(const vyx::vyx_sock_addr_t& addr, CUnit* unit) {
    CPacket& packet = unit->m_Packet;
    const int32_t id = packet.m_iID;
    if (id == 0) {
        // Held for the call, so that the listener's close waits for it to end.
        CGuard guard(m_LSLock);
        if (CUDT* listener = m_pListener.load()) {
            listener->processListenHandshake(addr, packet);
            return;
        }
    } else if (id > 0) {
        if (CUDT* u = m_pHash->lookup(id)) {
            const vyx::vyx_sock_addr_t* peer = u->getPeerAddr();
            if (peer && CIPAddress::ipcmp(addr, *peer, u->getIPVersion()) && u->isConnected() &&
                !u->isBroken() && !u->isClosing()) {
                if (packet.getFlag() == 0) {
                    u->processData(unit);
                } else {
                    u->processCtrl(packet);
                }
                u->checkTimers();
                m_pRcvUList->update(u);
                watchAck(u);
            }
            return;
        }
    } else {
        return;
    }

    UDTSOCKET connector = id;
    CUDT* u = m_pRendezvousQueue->retrieve(addr, connector);
    if (!u) return;
    if (u->isSynRecving()) {
        try {
            storePkt(connector, packet.clone());
        } catch (const std::bad_alloc&) {
            // The connector sends its request again.
        }
    } else {
        u->processConnectResponse(packet);
    }
}

void CRcvQueue::timerPass() {
    const int64_t now = static_cast<int64_t>(CTimer::rdtsc());
    const int64_t threshold = now - kTimerPassUs * static_cast<int64_t>(CTimer::getCPUFrequency());
    for (CRNode* n = m_pRcvUList->m_pUList; n && n->m_llTimeStamp < threshold; n = m_pRcvUList->m_pUList) {
        CUDT* u = n->m_pUDT;
        if (u->isConnected() && !u->isBroken() && !u->isClosing()) {
            u->checkTimers();
            m_pRcvUList->update(u);
        } else {
            m_pHash->remove(u->getSocketID());
            m_pRcvUList->remove(u);
            n->m_bOnList = false;  // the collector may destroy the connection from now on
        }
    }
}

void CRcvQueue::watchAck(CUDT* u) {
    CRNode* n = u->getRNode();
    if (n->m_bAckWatched || u->getAckDueTime() == 0) return;
    try {
        m_vAckWatch.push_back(u->getSocketID());
        n->m_bAckWatched = true;
    } catch (const std::bad_alloc&) {
        // The idle pass sends the ACK.
    }
}

void CRcvQueue::ackPass() {
    {
        CGuard guard(m_AckRequestLock);
        m_vAckRequestsTaken.swap(m_vAckRequests);
    }
    for (const int32_t id : m_vAckRequestsTaken) {
        if (CUDT* u = m_pHash->lookup(id)) watchAck(u);
    }
    m_vAckRequestsTaken.clear();
    if (m_vAckWatch.empty()) return;

    // By id, as a connection may leave the hash, and then be destroyed, while it is watched.
    const uint64_t now = CTimer::rdtsc();
    size_t kept = 0;
    for (const int32_t id : m_vAckWatch) {
        CUDT* u = m_pHash->lookup(id);
        if (!u) continue;
        uint64_t due = u->getAckDueTime();
        if (!u->isConnected() || u->isBroken() || u->isClosing()) {
            due = 0;
        } else if (due != 0 && due <= now) {
            u->checkTimers();
            m_pRcvUList->update(u);
            due = u->getAckDueTime();
        }
        if (due == 0) {
            u->getRNode()->m_bAckWatched = false;
        } else {
            m_vAckWatch[kept++] = id;
        }
    }
    m_vAckWatch.resize(kept);
}

void CRcvQueue::logDroppedHandshake(const vyx::vyx_sock_addr_t& addr, const CPacket& packet) const {
    if (packet.getLength() != CHandShake::m_iContentSize) return;
    const int32_t dest = packet.m_iID;
    const int32_t req = static_cast<int32_t>(packet.getCtrlWord(5));
    const int32_t src = static_cast<int32_t>(packet.getCtrlWord(6));
    int step = -1;
    if (req == 1) step = dest == 0 ? 1 : 2;
    if (req == -1) step = dest == 0 ? 3 : 4;
    std::string host = vyx::platform::host_text(addr).substr(0, 63);
    const std::string service = std::to_string(addr.port);
    udt_log(
        256,
        "[RUDP v%d.%03d]Received handshake(%d) from %s:%s: dest_id=%d, src_id=%d, req_type=%d, but dropped",
        100, 5, step, host.c_str(), service.c_str(), dest, src, req);
}

void CRcvQueue::storePkt(int32_t id, std::unique_ptr<CPacket> pkt) {
    CGuard guard(m_PassLock);
    const auto it = m_mBuffer.find(id);
    if (it == m_mBuffer.end()) {
        m_mBuffer[id].push_back(std::move(pkt));
        m_PassCond.set();
    } else if (it->second.size() < kMaxStoredPackets) {
        it->second.push_back(std::move(pkt));
    }
}

int CRcvQueue::recvfrom(int32_t id, CPacket& packet) {
    vyx::Lock lock(m_PassLock);
    auto it = m_mBuffer.find(id);
    if (it == m_mBuffer.end()) {
        lock.unlock();
        m_PassCond.wait(kStoredPacketWaitMs);
        lock.lock();
        it = m_mBuffer.find(id);
        if (it == m_mBuffer.end()) {
            packet.setLength(-1);
            return -1;
        }
    }

    const CPacket& stored = *it->second.front();
    const int length = stored.getLength();
    if (packet.getLength() < length) {
        packet.setLength(-1);
        return -1;
    }
    packet.m_Prefix = stored.m_Prefix;
    packet.m_Tag = stored.m_Tag;
    std::memcpy(packet.m_nHeader, stored.m_nHeader, sizeof packet.m_nHeader);
    if (length > 0) std::memcpy(packet.m_pcData, stored.m_pcData, static_cast<size_t>(length));
    packet.setLength(length);

    it->second.pop_front();
    if (it->second.empty()) m_mBuffer.erase(it);
    return length;
}

int CRcvQueue::setListener(CUDT* u) {
    CGuard guard(m_LSLock);
    if (m_pListener.load()) return -1;
    m_pListener = u;
    return 0;
}

void CRcvQueue::removeListener(const CUDT* u) {
    CGuard guard(m_LSLock);
    if (m_pListener.load() == u) m_pListener = nullptr;
}

void CRcvQueue::registerConnector(UDTSOCKET id, CUDT* u, vyx::AddressFamily ipv,
                                  const vyx::vyx_sock_addr_t& addr, uint64_t ttl) {
    m_pRendezvousQueue->insert(id, u, ipv, addr, ttl);
}

void CRcvQueue::removeConnector(UDTSOCKET id) {
    m_pRendezvousQueue->remove(id);
    CGuard guard(m_PassLock);
    m_mBuffer.erase(id);
}

void CRcvQueue::setNewEntry(CUDT* u) {
    CGuard guard(m_IDLock);
    m_vNewEntry.push_back(u);
}

void CRcvQueue::requestAck(int32_t id) {
    CGuard guard(m_AckRequestLock);
    try {
        m_vAckRequests.push_back(id);
    } catch (const std::bad_alloc&) {
        // The next packet or the idle pass sends the ACK.
    }
}

CUDT* CRcvQueue::firstNewEntry() {
    CGuard guard(m_IDLock);
    return m_vNewEntry.empty() ? nullptr : m_vNewEntry.front();
}

void CRcvQueue::dropFirstNewEntry() {
    CGuard guard(m_IDLock);
    m_vNewEntry.erase(m_vNewEntry.begin());
}

}  // namespace VYX_UDT
