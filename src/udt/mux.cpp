// The socket manager behind its socket operations: which multiplexer each socket uses, the library's
// start and stop, and the collector that closes broken sockets and destroys closed ones.
#include <vector>

#include "platform/error.h"
#include "platform/thread.h"
#include "udt/api.h"
#include "udt/core.h"

namespace VYX_UDT {
namespace {

// Every multiplexer starts with this many receive units and hash buckets.
constexpr int kRcvUnits = 32;
constexpr int kHashBuckets = 1024;
// A closed listener rests this long first, so that its peers' last requests find it refusing.
constexpr uint64_t kListenerRestUs = 3'000'000;
// A closed socket waits this long before it is destroyed: late calls on other threads find it whole.
constexpr uint64_t kClosedRestUs = 1'000'000;
constexpr int kCollectorPassMs = 1000;

uint64_t since(uint64_t stamp, uint64_t now) {
    return now > stamp ? now - stamp : 0;
}

}  // namespace

CMultiplexer::~CMultiplexer() {
    // Both threads stop before the channel closes, so that neither reads a socket that has been closed
    // or, worse, one that the system has already handed out again.
    m_pSndQueue.reset();
    m_pRcvQueue.reset();
    m_pTimer.reset();
    m_pChannel.reset();
}

int CUDTUnited::startup() {
    CGuard guard(m_InitLock);
    if (m_iInstanceCount > 0) {
        ++m_iInstanceCount;
        return 0;
    }
    // A start that fails leaves nothing started and is not counted: a library without its collector
    // would never free a socket, and the next start must try again rather than find itself running.
    if (vyx::platform::sockets_startup() != 0) throw CUDTException(1, 0, vyx::platform::last_error());
    m_bClosing = false;
    m_GCThread = vyx::vyx_thread_create([this] { garbageCollect(); }, "udt_gc");
    if (!m_GCThread) {
        const int error = vyx::platform::last_error();
        vyx::platform::sockets_cleanup();
        throw CUDTException(3, 1, error);
    }
    m_bGCStatus = true;
    m_iInstanceCount = 1;
    return 0;
}

int CUDTUnited::cleanup() {
    CGuard guard(m_InitLock);
    if (m_iInstanceCount > 0) --m_iInstanceCount;
    if (m_iInstanceCount > 0 || !m_bGCStatus) return 0;

    m_bClosing = true;
    m_GCStopCond.set();
    vyx::vyx_thread_join(std::move(m_GCThread), vyx::platform::kWaitForever);
    m_bGCStatus = false;
    vyx::platform::sockets_cleanup();
    return 0;
}

bool CUDTUnited::isRunning() const {
    return m_bGCStatus;
}

int CUDTUnited::muxMSSOf(vyx::SocketHandle udpsock) {
    CGuard guard(m_ControlLock);
    for (const auto& [id, m] : m_mMultiplexer) {
        if (m->m_pChannel->getSocket() == udpsock) return m->m_iMSS;
    }
    return 0;
}

void CUDTUnited::join(CUDTSocket& s, CMultiplexer& m) {
    ++m.m_iRefCount;
    s.m_pUDT->setQueues(m.m_pSndQueue.get(), m.m_pRcvQueue.get());
    s.m_iMuxID = m.m_iID;
}

void CUDTUnited::updateMux(CUDTSocket& s, const vyx::vyx_sock_addr_t* addr, const vyx::SocketHandle* udpsock,
                           CUDTException* /*holder*/) {
    CGuard guard(m_ControlLock);
    CUDT& e = *s.m_pUDT;

    if (udpsock) {
        // An OS socket has one reader and one owner: a second socket bound onto it joins the
        // multiplexer that has it, whatever its MSS (bindUDPSocket has lowered it to fit the units).
        for (auto& [id, m] : m_mMultiplexer) {
            if (m->m_pChannel->getSocket() != *udpsock) continue;
            if (m->m_iIPversion != s.m_iIPversion ||
                e.getPayloadSize() > m->m_pRcvQueue->unitQueue().getPayloadSize()) {
                throw CUDTException(5, 3, 0);
            }
            join(s, *m);
            return;
        }
    } else if (e.isReuseAddr() && addr) {
        for (auto& [id, m] : m_mMultiplexer) {
            if (m->m_iIPversion == s.m_iIPversion && m->m_iMSS == e.getMSS() && m->m_bReusable &&
                m->m_iPort == addr->port) {
                join(s, *m);
                return;
            }
        }
    }

    auto m = std::make_unique<CMultiplexer>();
    m->m_iMSS = e.getMSS();
    m->m_iIPversion = e.getIPVersion();
    m->m_iRefCount = 0;  // join() counts the first user
    m->m_bReusable = e.isReuseAddr();
    m->m_iID = s.m_SocketID;

    m->m_pChannel = std::make_unique<CChannel>(e.getIPVersion());
    m->m_pChannel->setSndBufSize(e.getUDPSndBufSize());
    m->m_pChannel->setRcvBufSize(e.getUDPRcvBufSize());
    try {
        if (udpsock) {
            m->m_pChannel->open(*udpsock);
        } else {
            m->m_pChannel->open(addr);
        }
    } catch (const CUDTException& x) {
        // An OS socket that could not be adopted is still its caller's, who closes it.
        if (udpsock) m->m_pChannel->release();
        throw CUDTException(x.getMajor(), x.getMinor(), x.getErrno());
    }

    vyx::vyx_sock_addr_t bound;
    if (m->m_pChannel->getSockAddr(bound)) m->m_iPort = bound.port;

    try {
        m->m_pTimer = std::make_unique<CTimer>();
        m->m_pSndQueue = std::make_unique<CSndQueue>();
        m->m_pSndQueue->init(m->m_pChannel.get(), m->m_pTimer.get());
        m->m_pRcvQueue = std::make_unique<CRcvQueue>();
        m->m_pRcvQueue->init(kRcvUnits, e.getPayloadSize(), e.getIPVersion(), kHashBuckets,
                             m->m_pChannel.get(), m->m_pTimer.get());
    } catch (...) {
        // Everything made so far goes, in order; an adopted socket stays its caller's.
        if (udpsock) m->m_pChannel->release();
        throw;
    }

    CMultiplexer& registered = *(m_mMultiplexer[m->m_iID] = std::move(m));
    join(s, registered);
}

void CUDTUnited::updateMuxFromListener(CUDTSocket& s, const CUDTSocket& ls) {
    // The listener's own multiplexer, whatever the MSS: the connection's packets come in on its port.
    CGuard guard(m_ControlLock);
    const auto it = m_mMultiplexer.find(ls.m_iMuxID);
    if (it == m_mMultiplexer.end()) throw CUDTException(5, 4, 0);
    join(s, *it->second);
}

void CUDTUnited::garbageCollect() {
    CGuard stop(m_GCStopLock);
    while (!m_bClosing) {
        checkBrokenSockets();
        checkTLSValue();
        m_GCStopCond.wait(kCollectorPassMs);
    }

    // Every socket left is closed now, then closed and destroyed by the passes below as soon as its
    // receive thread has let go of it. This allocates nothing, so that no socket can be left out for want
    // of memory; a pass that runs out of it leaves the rest to the next.
    {
        CGuard guard(m_ControlLock);
        const uint64_t now = CTimer::getTime();
        for (auto it = m_Sockets.begin(); it != m_Sockets.end();) {
            const auto current = it++;
            const auto& s = current->second;
            s->m_pUDT->setBroken();
            s->m_Status = CLOSED;
            s->m_TimeStamp = now;
            leaveListener(*s);
            // A thread blocked in accept on a listener looks again, and leaves.
            s->m_AcceptCond.set();
            retire(current);
        }
        for (auto& [id, s] : m_ClosedSockets) s->m_TimeStamp = 0;
    }

    for (;;) {
        checkBrokenSockets();
        {
            CGuard guard(m_ControlLock);
            if (m_ClosedSockets.empty()) break;
        }
        vyx::platform::sleep_ms(1);
    }
}

void CUDTUnited::retire(SocketTable::iterator it) {
    m_ClosedSockets.insert(m_Sockets.extract(it));
}

void CUDTUnited::leaveListener(const CUDTSocket& s) {
    // The caller holds the control lock.
    auto it = m_Sockets.find(s.m_ListenSocket);
    if (it == m_Sockets.end()) {
        it = m_ClosedSockets.find(s.m_ListenSocket);
        if (it == m_ClosedSockets.end()) return;
    }
    CUDTSocket& ls = *it->second;
    CGuard accept(ls.m_AcceptLock);
    if (ls.m_pQueuedSockets) ls.m_pQueuedSockets->erase(s.m_SocketID);
    if (ls.m_pAcceptSockets) ls.m_pAcceptSockets->erase(s.m_SocketID);
}

size_t CUDTUnited::socketCount() {
    CGuard collect(m_CollectLock);
    CGuard guard(m_ControlLock);
    return m_Sockets.size() + m_ClosedSockets.size();
}

size_t CUDTUnited::openSocketCount() {
    CGuard collect(m_CollectLock);
    CGuard guard(m_ControlLock);
    return m_Sockets.size();
}

void CUDTUnited::checkBrokenSockets() {
    CGuard collect(m_CollectLock);
    Garbage garbage;
    try {
        CGuard guard(m_ControlLock);
        const uint64_t now = CTimer::getTime();

        for (auto it = m_Sockets.begin(); it != m_Sockets.end();) {
            const auto current = it++;
            CUDTSocket& s = *current->second;
            CUDT& e = *s.m_pUDT;
            if (!e.isBroken()) continue;
            if (s.m_Status == LISTENING) {
                if (since(s.m_TimeStamp, now) < kListenerRestUs) continue;
            } else if (e.hasRcvBuffer() && e.getRcvDataSize() > 0 && e.countDownBroken()) {
                continue;  // the application may still read what arrived
            }
            s.m_Status = CLOSED;
            s.m_TimeStamp = now;
            leaveListener(s);
            retire(current);
        }

        for (auto it = m_ClosedSockets.begin(); it != m_ClosedSockets.end();) {
            const UDTSOCKET id = it->first;
            const std::shared_ptr<CUDTSocket> s = (it++)->second;
            CUDT& e = *s->m_pUDT;
            if (const uint64_t expiry = e.getLingerExpiration(); expiry > 0) {
                if (e.getSndDataSize() == 0 || expiry <= now) {
                    e.setLingerExpiration(0);
                    e.setClosing();
                    s->m_TimeStamp = now;
                }
            }
            if (since(s->m_TimeStamp, now) > kClosedRestUs && !e.isOnRcvList()) removeSocket(id, garbage);
        }
    } catch (const std::bad_alloc&) {
        // What the pass has taken is finished all the same; the rest waits for the next pass.
    }
    finish(garbage);
}

void CUDTUnited::removeSocket(UDTSOCKET u, Garbage& garbage) {
    // The caller holds the control lock. What may wait (engine closes, thread joins) is left in
    // `garbage` for finish(): the receive thread takes the control lock while it holds a listener.
    const auto it = m_ClosedSockets.find(u);
    if (it == m_ClosedSockets.end()) return;
    const std::shared_ptr<CUDTSocket> s = it->second;
    const int mid = s->m_iMuxID;

    if (s->m_pQueuedSockets) {
        CGuard accept(s->m_AcceptLock);
        const uint64_t now = CTimer::getTime();
        for (const UDTSOCKET q : *s->m_pQueuedSockets) {
            const auto qi = m_Sockets.find(q);
            if (qi == m_Sockets.end()) continue;
            const auto qs = qi->second;
            qs->m_pUDT->setBroken();
            garbage.m_Engines.push_back(qs);
            qs->m_TimeStamp = now;
            qs->m_Status = CLOSED;
            retire(qi);
        }
    }

    // What may run out of memory comes before anything changes.
    garbage.m_Sockets.push_back(s);
    garbage.m_Muxes.reserve(garbage.m_Muxes.size() + 1);

    if (const auto rec = m_PeerRec.find(peerKeyOf(*s)); rec != m_PeerRec.end()) {
        rec->second.erase(u);
        if (rec->second.empty()) m_PeerRec.erase(rec);
    }
    m_ClosedSockets.erase(u);

    const auto m = m_mMultiplexer.find(mid);
    if (m == m_mMultiplexer.end()) return;
    if (--m->second->m_iRefCount <= 0) {
        garbage.m_Muxes.push_back(std::move(m->second));
        m_mMultiplexer.erase(m);
    }
}

void CUDTUnited::finish(Garbage& garbage) {
    // Engines first, while their queues still run; then the sockets; then the multiplexers.
    for (const auto& s : garbage.m_Engines) s->m_pUDT->close();
    for (const auto& s : garbage.m_Sockets) {
        s->m_pUDT->close();
        s->m_pUDT->withdraw();  // a close may still linger; these are destroyed now
    }
    // A receive thread may have taken an engine from its tables just before it left them, as one that
    // answers a connecting socket does; it is done with it once its pass has ended.
    // Each queue once, and without allocating: this is the final pass's path too.
    const auto awaited_before = [&](const std::vector<std::shared_ptr<CUDTSocket>>& list, size_t end,
                                    const CRcvQueue* queue) {
        for (size_t i = 0; i < end; ++i) {
            if (list[i]->m_pUDT->receiveQueue() == queue) return true;
        }
        return false;
    };
    for (size_t i = 0; i < garbage.m_Engines.size(); ++i) {
        const CRcvQueue* queue = garbage.m_Engines[i]->m_pUDT->receiveQueue();
        if (queue && !awaited_before(garbage.m_Engines, i, queue)) queue->awaitPass();
    }
    for (size_t i = 0; i < garbage.m_Sockets.size(); ++i) {
        const CRcvQueue* queue = garbage.m_Sockets[i]->m_pUDT->receiveQueue();
        if (queue && !awaited_before(garbage.m_Engines, garbage.m_Engines.size(), queue) &&
            !awaited_before(garbage.m_Sockets, i, queue)) {
            queue->awaitPass();
        }
    }
    garbage.m_Engines.clear();
    garbage.m_Sockets.clear();
    garbage.m_Muxes.clear();
}

}  // namespace VYX_UDT
