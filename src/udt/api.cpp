// The socket manager's socket operations, each thread's last error, the selects, and the API over them.
// Multiplexers, start and stop and the collector are in mux.cpp.
#include "udt/api.h"

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "kernel/owned.h"
#include "kernel/random.h"
#include "platform/error.h"
#include "udt/core.h"
#include "udt/hooks.h"
#include "udt/ip_address.h"

namespace VYX_UDT {
namespace {

// Socket ids lie in 1..2^30: the peer index keeps a peer's id in the upper bits of its key.
constexpr UDTSOCKET kMaxSocketID = 1 << 30;

// Each thread's last failure. A thread's record lives as long as the thread, so nothing needs reaping.
thread_local CUDTException t_LastError(0, 0, 0);

// For messages whose two placeholders are the version: the arguments 100 and 5 print "[RUDP
// v100.005]". A format that needs a further value has to call udt_log itself, as the backlog
// message does.
void logLine(const char* format) {
    udt_log(256, format, 100, 5);
}

}  // namespace

// The 32-bit shift keeps the two lowest bits of the id: id 5 with isn 7 gives 0x40000007, and so
// does id 1 with isn 7. Different peers can therefore share a key, so each key leads to a set of
// sockets and locatePeer compares addresses as well.
int64_t CUDTUnited::peerKey(UDTSOCKET id, int32_t isn) {
    // In 32 bits, as peers have always been keyed, then widened.
    return static_cast<int32_t>((static_cast<uint32_t>(id) << 30) + static_cast<uint32_t>(isn));
}

int64_t CUDTUnited::peerKeyOf(const CUDTSocket& s) {
    return peerKey(s.m_PeerID, s.m_iISN);
}

// Constructor and destructor are defined here because deleting through a unique_ptr member needs
// the complete type of what it holds.
CUDTSocket::CUDTSocket() = default;
CUDTSocket::~CUDTSocket() = default;

CUDTUnited::CUDTUnited() : m_pCache(std::make_unique<CCache>(1024)) {
    // The first id differs from run to run, so that a peer does not take a new socket for an old one.
    // The kit's own generator: the host's rand() is the host's.
    const int r = vyx::vyx_rand_seeded(static_cast<uint32_t>(CTimer::getTime()));
    // This is the value before the first id, since nextSocketID decrements first. With r = 0 it is
    // 1, which decrements to 0 and wraps to 2^30; with r = kRandMax it is 2^30 + 1, which
    // decrements to 2^30.
    m_SocketID = 1 + static_cast<UDTSOCKET>(static_cast<double>(kMaxSocketID) * r / vyx::kRandMax);
}

CUDTUnited::~CUDTUnited() = default;

CUDTUnited& CUDTUnited::instance() {
    // Never destroyed: the host may exit while the collector and the queues still run.
    return vyx::immortal<CUDTUnited>();
}

// Ids count downward and wrap from 1 to kMaxSocketID. The id is not entered anywhere here: the
// caller does that later, and until then it is kept from others by the counter having moved on.
// Takes m_IDLock before m_ControlLock, so any code that needs both must keep that order.
UDTSOCKET CUDTUnited::nextSocketID() {
    CGuard id(m_IDLock);
    CGuard control(m_ControlLock);
    for (UDTSOCKET tries = 0; tries < kMaxSocketID; ++tries) {
        if (--m_SocketID < 1) m_SocketID = kMaxSocketID;
        // An id still in use, or still naming a multiplexer, is skipped.
        if (!m_Sockets.contains(m_SocketID) && !m_ClosedSockets.contains(m_SocketID) &&
            !m_mMultiplexer.contains(m_SocketID)) {
            return m_SocketID;
        }
    }
    // Reached after every id in the range was found taken; the caller sees the same error as for a
    // failed allocation.
    throw CUDTException(3, 2, 0);
}

// The shared pointer keeps the socket alive after the lock is released, but its state may change
// at once, so callers check m_Status again under the lock they need. A broken socket is still
// found as long as its status is not CLOSED.
std::shared_ptr<CUDTSocket> CUDTUnited::locate(UDTSOCKET u) {
    CGuard guard(m_ControlLock);
    const auto it = m_Sockets.find(u);
    if (it == m_Sockets.end() || it->second->m_Status == CLOSED) return nullptr;
    return it->second;
}

// Finds the connection that an earlier request from the same peer made. The result may be broken
// or closed, as neither is checked here; acceptNew tests for a broken one itself.
std::shared_ptr<CUDTSocket> CUDTUnited::locatePeer(const vyx::vyx_sock_addr_t& peer, UDTSOCKET id,
                                                   int32_t isn) {
    CGuard guard(m_ControlLock);
    const auto rec = m_PeerRec.find(peerKey(id, isn));
    if (rec == m_PeerRec.end()) return nullptr;
    for (const UDTSOCKET u : rec->second) {
        const auto it = m_Sockets.find(u);
        // The index can name sockets that have left m_Sockets, so a missing one is passed over.
        if (it == m_Sockets.end()) continue;
        const CUDTSocket& s = *it->second;
        if (s.m_pPeerAddr && CIPAddress::ipcmp(peer, *s.m_pPeerAddr, s.m_iIPversion)) return it->second;
    }
    return nullptr;
}

// Throws for an unknown or closed id instead of returning null, so the API functions can call
// through the result directly. The socket keeps ownership of the engine.
CUDT* CUDTUnited::lookup(UDTSOCKET u) {
    const auto s = locate(u);
    if (!s) throw CUDTException(5, 4, 0);
    return s->m_pUDT.get();
}

// A broken engine takes precedence over the stored status: a socket whose m_Status is still
// CONNECTED is reported as BROKEN. The selects depend on this to count such a socket as ready.
UDTSTATUS CUDTUnited::getStatus(UDTSOCKET u) {
    CGuard guard(m_ControlLock);
    if (const auto it = m_Sockets.find(u); it != m_Sockets.end()) {
        return it->second->m_pUDT->isBroken() ? BROKEN : it->second->m_Status.load();
    }
    return m_ClosedSockets.contains(u) ? CLOSED : NONEXIST;
}

UDTSOCKET CUDTUnited::newSocket(vyx::AddressFamily af, int type) {
    if (type != 1 && type != 2) throw CUDTException(5, 3, 0);
    std::shared_ptr<CUDTSocket> s;
    try {
        s = std::make_shared<CUDTSocket>();
        s->m_pUDT = std::make_unique<CUDT>();
        s->m_pSelfAddr = std::make_unique<vyx::vyx_sock_addr_t>();
    } catch (const std::bad_alloc&) {
        throw CUDTException(3, 2, 0);
    }
    s->m_pSelfAddr->family = af;
    // Called before the guard below is taken, as nextSocketID takes m_ControlLock itself.
    s->m_SocketID = nextSocketID();
    s->m_Status = INIT;
    s->m_ListenSocket = 0;
    s->m_iIPversion = af;
    CUDT& e = *s->m_pUDT;
    e.setSocketID(s->m_SocketID);
    e.setSockType(type);
    e.setIPVersion(af);
    e.setCache(m_pCache.get());

    CGuard guard(m_ControlLock);
    // Entered last, when the engine has its id, type, family and cache, so no other thread can
    // find a half-prepared socket.
    m_Sockets[s->m_SocketID] = s;
    return s->m_SocketID;
}

void CUDTUnited::takeChannelAddress(CUDTSocket& s, bool withSelfIP) {
    // The caller holds the control lock, which also guards the socket's addresses.
    const auto mux = m_mMultiplexer.find(s.m_iMuxID);
    if (mux == m_mMultiplexer.end()) return;
    // Read into a local first: if the channel cannot tell its address, the socket keeps the one it
    // had.
    vyx::vyx_sock_addr_t addr;
    if (!mux->second->m_pChannel->getSockAddr(addr)) return;
    // Where the peer sees this side, as its handshake told.
    if (withSelfIP) CIPAddress::pton(addr, s.m_pUDT->getSelfIP(), s.m_iIPversion);
    *s.m_pSelfAddr = addr;
}

// Moves a socket from INIT to OPENED. The socket's own lock is held throughout, so two binds of
// one socket cannot both pass the INIT test, and the manager's lock is taken inside it. If
// updateMux reports through `holder`, the status stays INIT.
int CUDTUnited::bind(UDTSOCKET u, const vyx::vyx_sock_addr_t& name, CUDTException* holder) {
    const auto s = locate(u);
    if (!s) throw CUDTException(5, 4, 0);
    CGuard cg(s->m_ControlLock);
    if (s->m_Status != INIT) throw CUDTException(5, 0, 0);
    if (name.family != s->m_iIPversion) throw CUDTException(5, 3, 0);

    s->m_pUDT->open();
    updateMux(*s, &name, nullptr, holder);
    if (holder && holder->hasError()) return -1;
    s->m_Status = OPENED;
    CGuard guard(m_ControlLock);
    takeChannelAddress(*s, false);
    return 0;
}

// Like bind, but the address comes from a UDP socket that the caller has already bound, and that
// socket is handed to updateMux.
int CUDTUnited::bindUDPSocket(UDTSOCKET u, vyx::SocketHandle udpsock, CUDTException* holder) {
    const auto s = locate(u);
    if (!s) throw CUDTException(5, 4, 0);
    CGuard cg(s->m_ControlLock);
    if (s->m_Status != INIT) throw CUDTException(5, 0, 0);
    vyx::vyx_sock_addr_t name;
    if (vyx::platform::socket_local_address(udpsock, name) != 0) {
        throw CUDTException(5, 3, vyx::platform::last_error());
    }
    if (name.family != s->m_iIPversion) throw CUDTException(5, 3, 0);

    // A port that a multiplexer reads already is joined, and its units hold no more than its MSS.
    if (const int mss = muxMSSOf(udpsock); mss > 0 && s->m_pUDT->getMSS() > mss) {
        // Must come before open(). If the multiplexer reads with an MSS of 1200, a socket set to
        // 1500 is lowered to 1200, while one set to 1000 keeps its value.
        s->m_pUDT->setOpt(UDT_MSS, &mss, sizeof mss);
    }
    s->m_pUDT->open();
    updateMux(*s, &name, &udpsock, holder);
    if (holder && holder->hasError()) return -1;
    s->m_Status = OPENED;
    CGuard guard(m_ControlLock);
    takeChannelAddress(*s, false);
    return 0;
}

int CUDTUnited::listen(UDTSOCKET u, int backlog, CUDTException* holder) {
    const auto s = locate(u);
    if (!s) throw CUDTException(5, 4, 0);
    CGuard cg(s->m_ControlLock);
    // A repeated listen succeeds without any effect, so its backlog is not taken over.
    if (s->m_Status == LISTENING) return 0;
    if (s->m_Status != OPENED) throw CUDTException(5, 5, 0);
    if (s->m_pUDT->isRendezvous()) throw CUDTException(5, 7, 0);
    if (backlog < 1) throw CUDTException(5, 3, 0);

    {
        CGuard accept(s->m_AcceptLock);
        s->m_uiBackLog = static_cast<unsigned>(backlog);
        // Both sets must exist before the engine starts to listen, as acceptNew turns requests
        // away while m_pQueuedSockets is null. Sets left by an earlier attempt that failed are
        // kept.
        if (!s->m_pQueuedSockets) s->m_pQueuedSockets = std::make_unique<std::set<UDTSOCKET>>();
        if (!s->m_pAcceptSockets) s->m_pAcceptSockets = std::make_unique<std::set<UDTSOCKET>>();
    }
    s->m_pUDT->listen();
    if (holder && holder->hasError()) return -1;
    s->m_Status = LISTENING;
    return 0;
}

// Moves one connection from the listener's queued set to its accepted set and returns its id. In
// blocking mode it sleeps until acceptNew queues one or the listener stops; otherwise it looks
// once.
UDTSOCKET CUDTUnited::accept(UDTSOCKET listen, vyx::vyx_sock_addr_t* addr) {
    const auto ls = locate(listen);
    if (!ls) throw CUDTException(5, 4, 0);
    if (ls->m_Status != LISTENING) throw CUDTException(5, 6, 0);
    if (ls->m_pUDT->isRendezvous()) throw CUDTException(5, 7, 0);

    UDTSOCKET u = INVALID_UDTSOCK;
    for (bool accepted = false; !accepted;) {
        {
            CGuard guard(ls->m_AcceptLock);
            if (!ls->m_pQueuedSockets->empty()) {
                // The set is ordered by id, so the lowest id goes first. As ids are given out
                // downward, that is usually the newest connection and not the one that has waited
                // longest.
                u = *ls->m_pQueuedSockets->begin();
                ls->m_pQueuedSockets->erase(ls->m_pQueuedSockets->begin());
                ls->m_pAcceptSockets->insert(u);
                accepted = true;
            } else if (!ls->m_pUDT->isSynRecving()) {
                // In non-blocking mode an empty queue ends the loop with `u` still invalid.
                accepted = true;
            }
        }
        // Waits without m_AcceptLock, which acceptNew needs in order to queue the connection that
        // ends the wait.
        if (!accepted && ls->m_Status == LISTENING && !ls->m_pUDT->isBroken()) ls->m_AcceptCond.wait();
        if (ls->m_Status != LISTENING || ls->m_pUDT->isBroken()) {
            ls->m_AcceptCond.set();  // the next waiting accept sees it too
            accepted = true;
        }
    }
    if (u == INVALID_UDTSOCK) {
        // Nothing was taken: a non-blocking listener gets error 6,2 for an empty queue, while a
        // blocking one comes here when it stopped listening or broke during the wait.
        if (!ls->m_pUDT->isSynRecving()) throw CUDTException(6, 2, 0);
        throw CUDTException(5, 6, 0);
    }
    if (addr) {
        CGuard guard(m_ControlLock);
        const auto it = m_Sockets.find(u);
        // The new socket may be gone already. Its id is returned all the same, and `addr` is then
        // left as it was.
        if (it != m_Sockets.end() && it->second->m_pPeerAddr) *addr = *it->second->m_pPeerAddr;
    }
    return u;
}

// Accepts a socket that is bound (OPENED) or fresh (INIT); a fresh one is first attached to a
// multiplexer without a given address. The socket's lock is held until the engine's connect
// returns, so a close of the same socket from another thread waits that long.
int CUDTUnited::connect(UDTSOCKET u, const vyx::vyx_sock_addr_t& name, CUDTException* holder) {
    const auto s = locate(u);
    if (!s) throw CUDTException(5, 4, 0);
    CGuard cg(s->m_ControlLock);
    if (name.family != s->m_iIPversion) throw CUDTException(5, 3, 0);

    if (s->m_Status == INIT) {
        // A rendezvous socket has to be bound by the caller beforehand, so it gets no automatic
        // binding.
        if (s->m_pUDT->isRendezvous()) throw CUDTException(5, 8, 0);
        s->m_pUDT->open();
        updateMux(*s, nullptr, nullptr, holder);
        if (holder && holder->hasError()) return -1;
        s->m_Status = OPENED;
    } else if (s->m_Status != OPENED) {
        throw CUDTException(5, 2, 0);
    }

    {
        // Before the engine's connect, which may complete on the receive thread before it returns.
        CGuard guard(m_ControlLock);
        // Written under the manager's lock because locatePeer, accept and getpeername read it
        // under that lock.
        s->m_pPeerAddr = std::make_unique<vyx::vyx_sock_addr_t>(name);
    }
    // Set before the engine starts: set afterwards, it could overwrite the CONNECTED that
    // connect_complete has stored in the meantime.
    s->m_Status = CONNECTING;
    try {
        s->m_pUDT->connect(name);
    } catch (const CUDTException& e) {
        // Back to OPENED, so the socket stays bound and a further connect passes the status test.
        s->m_Status = OPENED;
        throw CUDTException(e.getMajor(), e.getMinor(), e.getErrno());
    }
    if (holder && holder->hasError()) {
        s->m_Status = OPENED;
        throw CUDTException(holder->getMajor(), holder->getMinor(), holder->getErrno());
    }
    return 0;
}

// Takes the manager's lock but not the socket's: connect() holds that one while the engine
// connects, so waiting for it here would hold up the completion until connect() has returned.
void CUDTUnited::connect_complete(UDTSOCKET u) {
    const auto s = locate(u);
    if (!s) throw CUDTException(5, 4, 0);
    CGuard guard(m_ControlLock);
    // The address is brought up to date before the status changes, both under one hold of the
    // manager's lock.
    takeChannelAddress(*s, true);
    s->m_Status = CONNECTED;
}

// A listener is only marked broken here and keeps the status LISTENING; any other socket has its
// engine closed and is retired at once. Closing a listener twice is harmless: the second call
// finds it broken and returns 0.
int CUDTUnited::close(UDTSOCKET u) {
    const auto s = locate(u);
    if (!s) throw CUDTException(5, 4, 0);
    CGuard cg(s->m_ControlLock);

    if (s->m_Status == LISTENING) {
        if (s->m_pUDT->isBroken()) return 0;
        // The collector finishes the close once the listener has rested.
        s->m_TimeStamp = CTimer::getTime();
        s->m_pUDT->setBroken();
        // Comes after setBroken, so an accept that wakes finds the flag and gives up. It then
        // passes the signal on to the next waiting accept.
        s->m_AcceptCond.set();
        return 0;
    }

    // Runs without the manager's lock, so other sockets can be looked up and used while this
    // engine shuts down.
    s->m_pUDT->close();
    CGuard guard(m_ControlLock);
    // Looked up again because the socket may have been closed or removed while the manager's lock
    // was not held.
    const auto it = m_Sockets.find(u);
    if (it == m_Sockets.end() || it->second->m_Status == CLOSED) return 0;
    s->m_Status = CLOSED;
    s->m_TimeStamp = CTimer::getTime();
    retire(it);
    // Wakes the threads that wait in the selects; they treat a CLOSED socket as ready and return
    // it.
    CTimer::triggerEvent();
    return 0;
}

int CUDTUnited::getpeername(UDTSOCKET u, vyx::vyx_sock_addr_t& name) {
    if (getStatus(u) != CONNECTED) throw CUDTException(2, 2, 0);
    const auto s = locate(u);
    if (!s) throw CUDTException(5, 4, 0);
    // Tested again on the engine, since the connection may have broken after getStatus looked.
    if (!s->m_pUDT->isConnected() || s->m_pUDT->isBroken()) throw CUDTException(2, 2, 0);
    CGuard guard(m_ControlLock);
    if (!s->m_pPeerAddr) throw CUDTException(2, 2, 0);
    name = *s->m_pPeerAddr;
    return 0;
}

int CUDTUnited::getsockname(UDTSOCKET u, vyx::vyx_sock_addr_t& name) {
    const auto s = locate(u);
    if (!s) throw CUDTException(5, 4, 0);
    if (s->m_pUDT->isBroken()) throw CUDTException(5, 4, 0);
    // Before a bind or connect the stored address holds no more than the family.
    if (s->m_Status == INIT) throw CUDTException(2, 2, 0);
    CGuard guard(m_ControlLock);
    name = *s->m_pSelfAddr;
    return 0;
}

// Answers a connection request for a listener: 1 when a connection was made, 0 when the request
// repeats one that exists, with `hs` filled in as the reply, and -1 when it is refused. Exceptions
// from acceptNew, such as nextSocketID's, also end as -1 and do not reach the caller.
int CUDTUnited::newConnection(UDTSOCKET listen, const vyx::vyx_sock_addr_t& peer, CHandShake& hs,
                              const CPacket& request) {
    try {
        return acceptNew(listen, peer, hs, request);
    } catch (...) {
        logLine("[RUDP v%d.%03d]New connection, Error: Not enough free memory");
        return -1;
    }
}

int CUDTUnited::acceptNew(UDTSOCKET listen, const vyx::vyx_sock_addr_t& peer, CHandShake& hs,
                          const CPacket& request) {
    const auto ls = locate(listen);
    if (!ls || !ls->m_pQueuedSockets) {
        logLine("[RUDP v%d.%03d]New connection, Error: Listener is NULL");
        return -1;
    }

    // The peer's id and first sequence number identify the request, so a handshake that is sent
    // again leads to the same connection and does not make a second one.
    if (const auto ns = locatePeer(peer, hs.m_iID, hs.m_iISN)) {
        if (!ns->m_pUDT->isBroken()) {
            // A repeated request: it is answered with the connection that it already made.
            hs.m_iISN = ns->m_pUDT->getISN();
            hs.m_iMSS = ns->m_pUDT->getMSS();
            hs.m_iFlightFlagSize = ns->m_pUDT->getFlightFlagSize();
            hs.m_iReqType = CHandShake::kResponse;
            // From here the field holds this side's id, where the request carried the peer's.
            hs.m_iID = ns->m_SocketID;
            logLine("[RUDP v%d.%03d]New connection, Error: Connection already exist, repeated request");
            return 0;
        }
        // The peer's earlier connection is dead. It leaves both of the listener's sets, so accept
        // cannot hand it out, and the request goes on to make a new one.
        ns->m_Status = CLOSED;
        ns->m_TimeStamp = CTimer::getTime();
        CGuard accept(ls->m_AcceptLock);
        ls->m_pQueuedSockets->erase(ns->m_SocketID);
        ls->m_pAcceptSockets->erase(ns->m_SocketID);
    }

    {
        CGuard accept(ls->m_AcceptLock);
        // Counts connections that accept has not taken yet. With a backlog of 2, a third request
        // is refused while two wait, and is admitted once one of them has moved to
        // m_pAcceptSockets.
        if (ls->m_pQueuedSockets->size() >= ls->m_uiBackLog) {
            udt_log(
                256,
                "[RUDP v%d.%03d]New connection, Error: Exceeding backlog, already %d connections in queue",
                100, 5, static_cast<int>(ls->m_uiBackLog));
            return -1;
        }
    }

    std::shared_ptr<CUDTSocket> ns;
    try {
        ns = std::make_shared<CUDTSocket>();
        // The new engine is constructed from the listener's, where newSocket builds a blank one
        // and sets its type, family and cache one by one.
        ns->m_pUDT = std::make_unique<CUDT>(*ls->m_pUDT);
        ns->m_pSelfAddr = std::make_unique<vyx::vyx_sock_addr_t>();
        ns->m_pPeerAddr = std::make_unique<vyx::vyx_sock_addr_t>(peer);
    } catch (const std::bad_alloc&) {
        logLine("[RUDP v%d.%03d]New connection, Error: Not enough free memory");
        return -1;
    }
    ns->m_pSelfAddr->family = ls->m_iIPversion;
    ns->m_SocketID = nextSocketID();
    ns->m_ListenSocket = listen;
    ns->m_iIPversion = ls->m_iIPversion;
    ns->m_pUDT->setSocketID(ns->m_SocketID);
    // This pair is the socket's key in m_PeerRec. It must be what the request carried, or a
    // repeated request would not be matched to this connection.
    ns->m_PeerID = hs.m_iID;
    ns->m_iISN = hs.m_iISN;

    // Tells how far the set-up got, for the log line at the end: 1 means that the engine or
    // multiplexer failed, 2 that the socket could not be recorded, 3 that it could not be queued.
    // Each later step is skipped once this is not 0.
    int error = 0;
    try {
        ns->m_pUDT->open();
        updateMuxFromListener(*ns, *ls);
        ns->m_pUDT->acceptConnection(peer, hs, request);
    } catch (...) {
        error = 1;
    }

    if (error == 0) {
        ns->m_Status = CONNECTED;
        try {
            CGuard guard(m_ControlLock);
            takeChannelAddress(*ns, true);
            // Both indexes are filled under one hold of the lock, so a lookup by id and one by
            // peer agree. If the second insertion fails, the clean-up below still finds the socket
            // by its id and retires it.
            m_Sockets[ns->m_SocketID] = ns;
            m_PeerRec[peerKey(ns->m_PeerID, ns->m_iISN)].insert(ns->m_SocketID);
        } catch (const std::bad_alloc&) {
            logLine("[RUDP v%d.%03d]New connection, Error: Record new socket failed");
            error = 2;
        }
    }
    if (error == 0) {
        try {
            CGuard accept(ls->m_AcceptLock);
            // Queued after it is in m_Sockets, so an accept that takes the id can look up the
            // peer's address.
            ls->m_pQueuedSockets->insert(ns->m_SocketID);
        } catch (const std::bad_alloc&) {
            logLine("[RUDP v%d.%03d]New connection, Error: Insert this to queued sockets failed");
            error = 3;
        }
    }

    CTimer::triggerEvent();
    if (error == 0) {
        // Signalled after the insertion and outside m_AcceptLock, so a woken accept can take the
        // lock and find the connection.
        ls->m_AcceptCond.set();
        logLine("[RUDP v%d.%03d]New connection is created successfully.");
        return 1;
    }

    ns->m_pUDT->close();
    ns->m_Status = CLOSED;
    ns->m_TimeStamp = CTimer::getTime();
    {
        // The collector destroys it, once the receive thread no longer knows it, and lets go of its
        // multiplexer.
        CGuard guard(m_ControlLock);
        if (const auto it = m_Sockets.find(ns->m_SocketID); it != m_Sockets.end()) retire(it);
    }
    udt_log(256, "[RUDP v%d.%03d]New connection, Error: error=%d", 100, 5, error);
    return -1;
}

// ---------------------------------------------------------------------------------------------------
// Errors.

void CUDTUnited::setError(const CUDTException& e) {
    t_LastError = e;
}

// Points at the calling thread's own record. The next failure on that thread overwrites it, while
// a successful call leaves the old error in place.
CUDTException* CUDTUnited::getError() {
    return &t_LastError;
}

void CUDTUnited::checkTLSValue() {
    // Each thread's record is its own thread-local object, freed as the thread ends.
}

// ---------------------------------------------------------------------------------------------------
// Select.

bool CUDTUnited::isReadable(CUDTSocket& s) {
    // Readable means that a read or accept has something to report, an error included. A closed,
    // broken or unconnected socket therefore counts, or its caller could wait for data that cannot
    // come.
    if (s.m_Status == CLOSED) return true;
    CUDT& e = *s.m_pUDT;
    // Tested before isConnected: a listener is not connected itself and would otherwise look
    // readable with an empty queue.
    if (e.isListening()) {
        CGuard guard(s.m_AcceptLock);
        return s.m_pQueuedSockets && !s.m_pQueuedSockets->empty();
    }
    if (e.isBroken() || !e.isConnected()) return true;
    return e.hasReadableData();
}

// Follows the same rule as isReadable: a socket on which a send would fail counts as ready, so the
// caller learns of the failure by trying.
bool CUDTUnited::isWritable(const CUDTSocket& s) {
    if (s.m_Status == CLOSED) return true;
    const CUDT& e = *s.m_pUDT;
    return e.isBroken() || !e.isConnected() || e.hasSendRoom();
}

namespace {

// Whether the time since `start` has reached `limit` (negative: never).
bool expired(uint64_t start, int64_t limit) {
    if (limit < 0) return false;
    const uint64_t now = CTimer::getTime();
    // The first test covers a clock that has stepped back: with start 5000 and now 4000, the
    // unsigned difference would be huge and end the wait at once. With a limit of 0, the first
    // look is already the last.
    return now >= start && now - start >= static_cast<uint64_t>(limit);
}

}  // namespace

// Waits for at most one socket to read and one to write. On return each given id is kept if that
// socket is ready and set to 0 if not, and the result is their number, so one socket that is ready
// for both counts as 2. An unknown id throws and leaves the arguments unchanged.
int CUDTUnited::selectOne(UDTSOCKET* readfd, UDTSOCKET* writefd, int64_t timeout_us) {
    const uint64_t start = CTimer::getTime();
    int count = 0;
    UDTSOCKET readResult = 0, writeResult = 0;
    std::shared_ptr<CUDTSocket> rs, ws;

    if (readfd) {
        if (getStatus(*readfd) == BROKEN) {
            // Counted at once, with `rs` left null, so the loop below does not count it a second
            // time and ends after its first look.
            readResult = *readfd;
            ++count;
        } else if (!(rs = locate(*readfd))) {
            throw CUDTException(5, 4, 0);
        }
    }
    if (writefd) {
        if (getStatus(*writefd) == BROKEN) {
            writeResult = *writefd;
            ++count;
        } else if (!(ws = locate(*writefd))) {
            throw CUDTException(5, 4, 0);
        }
    }

    // A limit of 0 looks once and does not wait: a worker polls many idle sockets that way.
    for (;;) {
        if (rs && isReadable(*rs)) {
            readResult = rs->m_SocketID;
            ++count;
        }
        if (ws && isWritable(*ws)) {
            writeResult = ws->m_SocketID;
            ++count;
        }
        if (count > 0 || expired(start, timeout_us)) break;
        // The time limit is looked at again only when this returns, so a wait can run somewhat
        // past it.
        CTimer::waitForEvent();
    }

    if (readfd) *readfd = readResult;
    if (writefd) *writefd = writeResult;
    return count;
}

// The set form of selectOne. Results are collected apart and replace the caller's sets at the end,
// so an unknown id, which throws, leaves both sets as they were. The shared pointers keep the
// sockets alive during the wait.
int CUDTUnited::select(ud_set* readfds, ud_set* writefds, int64_t timeout_us) {
    const uint64_t start = CTimer::getTime();
    int count = 0;
    ud_set readResult, writeResult;
    std::vector<std::shared_ptr<CUDTSocket>> rs, ws;

    const auto gather = [&](const ud_set* set, ud_set& result,
                            std::vector<std::shared_ptr<CUDTSocket>>& kept) {
        if (!set) return;
        for (const UDTSOCKET u : *set) {
            if (getStatus(u) == BROKEN) {
                result.insert(u);
                ++count;
            } else if (auto s = locate(u)) {
                kept.push_back(std::move(s));
            } else {
                // One unknown or closed id fails the whole call, even if other sockets are ready.
                throw CUDTException(5, 4, 0);
            }
        }
    };
    gather(readfds, readResult, rs);
    gather(writefds, writeResult, ws);

    for (;;) {
        for (const auto& s : rs) {
            // Counts an id only when it is new in the result, so the total matches the sizes of
            // the two sets.
            if (isReadable(*s) && readResult.insert(s->m_SocketID).second) ++count;
        }
        for (const auto& s : ws) {
            if (isWritable(*s) && writeResult.insert(s->m_SocketID).second) ++count;
        }
        if (count > 0 || expired(start, timeout_us)) break;
        CTimer::waitForEvent();
    }

    if (readfds) *readfds = std::move(readResult);
    if (writefds) *writefds = std::move(writeResult);
    return count;
}

}  // namespace VYX_UDT

// ---------------------------------------------------------------------------------------------------
// The API.

namespace UDT {
namespace {

using VYX_UDT::CUDTException;
using VYX_UDT::CUDTUnited;

CUDTUnited& manager() {
    return CUDTUnited::instance();
}

// The library's one exception barrier: a failure becomes the thread's last error and `failure`.
template <class Call>
auto guarded(Call&& call, decltype(call()) failure = -1) -> decltype(call()) {
    try {
        return call();
    } catch (const CUDTException& e) {
        manager().setError(e);
    } catch (const std::bad_alloc&) {
        manager().setError(CUDTException(3, 2, 0));
    } catch (...) {
        // For whatever is neither the library's own error nor a lack of memory; the major code -1
        // marks it.
        manager().setError(CUDTException(-1, 0, 0));
    }
    // INVALID_UDTSOCK for the calls that return a socket, -1 for the others.
    return failure;
}

// For the operations that report through an error holder as well as by throwing.
template <class Call>
int withHolder(Call&& call) {
    return guarded([&] {
        // Starts without an error. If the operation fills it in, that outweighs the returned
        // value: a result of 0 with an error in the holder still becomes -1.
        CUDTException holder(0, 0, -1);
        const int result = call(&holder);
        if (holder.hasError()) {
            manager().setError(holder);
            return -1;
        }
        return result;
    });
}

int64_t limitOf(const timeval* timeout) {
    // In 64 bits: a limit of some hours does not turn negative.
    if (!timeout) return -1;
    // One hour is 3,600,000,000 microseconds, more than 32 signed bits can hold. A null timeout
    // gives -1, which expired() takes as no limit.
    return static_cast<int64_t>(timeout->tv_sec) * 1'000'000 + timeout->tv_usec;
}

}  // namespace

int startup() {
    return guarded([] { return manager().startup(); });
}

int cleanup() {
    return guarded([] { return manager().cleanup(); });
}

UDTSOCKET socket(vyx::AddressFamily af, int type, int /*protocol*/) {
    return guarded(
        [&] {
            // Makes an explicit startup() optional: the first socket starts the library, and does
            // so again after a cleanup.
            if (!manager().isRunning()) manager().startup();
            return manager().newSocket(af, type);
        },
        VYX_UDT::INVALID_UDTSOCK);
}

int bind(UDTSOCKET u, const vyx::vyx_sock_addr_t& name) {
    return withHolder([&](CUDTException* holder) { return manager().bind(u, name, holder); });
}

int bindUDPSocket(UDTSOCKET u, vyx::SocketHandle udpsock) {
    return withHolder([&](CUDTException* holder) { return manager().bindUDPSocket(u, udpsock, holder); });
}

int listen(UDTSOCKET u, int backlog) {
    return withHolder([&](CUDTException* holder) { return manager().listen(u, backlog, holder); });
}

UDTSOCKET accept(UDTSOCKET u, vyx::vyx_sock_addr_t* addr) {
    return guarded([&] { return manager().accept(u, addr); }, VYX_UDT::INVALID_UDTSOCK);
}

int connect(UDTSOCKET u, const vyx::vyx_sock_addr_t& name) {
    return withHolder([&](CUDTException* holder) { return manager().connect(u, name, holder); });
}

int connectWithTag(UDTSOCKET u, const vyx::vyx_sock_addr_t& name, uint32_t tag) {
    return withHolder([&](CUDTException* holder) {
        // The tag is in place before the engine begins to connect. An unknown id throws here, so
        // connect is not reached.
        manager().lookup(u)->setTag(tag);
        return manager().connect(u, name, holder);
    });
}

int close(UDTSOCKET u) {
    return guarded([&] { return manager().close(u); });
}

int getpeername(UDTSOCKET u, vyx::vyx_sock_addr_t& name) {
    return guarded([&] { return manager().getpeername(u, name); });
}

int getsockname(UDTSOCKET u, vyx::vyx_sock_addr_t& name) {
    return guarded([&] { return manager().getsockname(u, name); });
}

int getsockopt(UDTSOCKET u, int /*level*/, UDTOpt optname, void* optval, int* optlen) {
    return guarded([&] {
        if (!optval || !optlen) throw CUDTException(5, 3, 0);
        // The length is passed as an object and not as a pointer, which is why a null one is
        // refused first.
        manager().lookup(u)->getOpt(optname, optval, *optlen);
        return 0;
    });
}

int setsockopt(UDTSOCKET u, int /*level*/, UDTOpt optname, const void* optval, int optlen) {
    return guarded([&] {
        if (!optval) throw CUDTException(5, 3, 0);
        manager().lookup(u)->setOpt(optname, optval, optlen);
        return 0;
    });
}

int send(UDTSOCKET u, const char* buf, int len, int /*flags*/) {
    return withHolder([&](CUDTException* holder) {
        return manager().lookup(u)->send(reinterpret_cast<const uint8_t*>(buf), len, holder);
    });
}

int sendv(UDTSOCKET u, const VYX_UDT::udt_iovec* pieces, int count) {
    return withHolder(
        [&](CUDTException* holder) { return manager().lookup(u)->sendv(pieces, count, holder); });
}

int recv(UDTSOCKET u, char* buf, int len, int /*flags*/) {
    // Needs no holder, as the engine's recv is given none; a failure comes back as an exception
    // and becomes -1.
    return guarded([&] { return manager().lookup(u)->recv(reinterpret_cast<uint8_t*>(buf), len); });
}

int selectOne(UDTSOCKET* readfd, UDTSOCKET* writefd, const timeval* timeout) {
    return guarded([&] {
        // Without any socket nothing could become ready, and with a null timeout the wait would
        // not end.
        if (!readfd && !writefd) throw CUDTException(5, 3, 0);
        return manager().selectOne(readfd, writefd, limitOf(timeout));
    });
}

int select(ud_set* readfds, ud_set* writefds, const timeval* timeout) {
    return guarded([&] {
        if (!readfds && !writefds) throw CUDTException(5, 3, 0);
        return manager().select(readfds, writefds, limitOf(timeout));
    });
}

ERRORINFO& getlasterror() {
    // Refers to the calling thread's record, so it has to be read on the thread whose call failed,
    // before another failure replaces it.
    return *manager().getError();
}

size_t socketCount() {
    return manager().socketCount();
}

size_t openSocketCount() {
    return manager().openSocketCount();
}

}  // namespace UDT
