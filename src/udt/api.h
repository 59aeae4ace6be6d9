// The socket manager, the multiplexers and the library's API.
//
// CUDTUnited owns every reliable-UDP socket of the process: it hands out ids, keeps the live and closed
// tables, shares multiplexers between sockets of one port, creates the sockets of incoming connections
// for listeners, keeps each thread's last error, and runs the collector that closes broken sockets and
// destroys closed ones. The namespace UDT is the static face over it that the socket driver uses: plain
// functions on socket ids that return -1 on failure and keep the error for the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "kernel/thread.h"
#include "platform/address.h"
#include "platform/socket.h"
#include "udt/cache.h"
#include "udt/channel.h"
#include "udt/core.h"
#include "udt/event.h"
#include "udt/exception.h"
#include "udt/queue.h"
#include "udt/timer.h"
#include "udt/types.h"

namespace VYX_UDT {

class CUDTSocket {
public:
    CUDTSocket();
    CUDTSocket(const CUDTSocket&) = delete;
    CUDTSocket& operator=(const CUDTSocket&) = delete;
    ~CUDTSocket();

    std::atomic<UDTSTATUS> m_Status = INIT;
    std::atomic<uint64_t> m_TimeStamp = 0;  // us of the last change to CLOSED
    vyx::AddressFamily m_iIPversion = vyx::AddressFamily::kIpv4;
    std::unique_ptr<vyx::vyx_sock_addr_t> m_pSelfAddr;
    std::unique_ptr<vyx::vyx_sock_addr_t> m_pPeerAddr;
    UDTSOCKET m_SocketID = 0;
    UDTSOCKET m_ListenSocket = 0;
    UDTSOCKET m_PeerID = 0;
    int32_t m_iISN = 0;
    std::unique_ptr<CUDT> m_pUDT;
    std::unique_ptr<std::set<UDTSOCKET>> m_pQueuedSockets;
    std::unique_ptr<std::set<UDTSOCKET>> m_pAcceptSockets;
    CEvent m_AcceptCond;
    vyx::vyx_mutex_t m_AcceptLock;
    unsigned int m_uiBackLog = 0;
    int m_iMuxID = -1;
    vyx::vyx_mutex_t m_ControlLock;
};

class CMultiplexer {
public:
    CMultiplexer() = default;
    CMultiplexer(const CMultiplexer&) = delete;
    CMultiplexer& operator=(const CMultiplexer&) = delete;
    // The send queue, the receive queue, the timer, then the channel and its socket.
    ~CMultiplexer();

    std::unique_ptr<CSndQueue> m_pSndQueue;
    std::unique_ptr<CRcvQueue> m_pRcvQueue;
    std::unique_ptr<CChannel> m_pChannel;
    std::unique_ptr<CTimer> m_pTimer;
    int m_iPort = 0;
    vyx::AddressFamily m_iIPversion = vyx::AddressFamily::kIpv4;
    int m_iMSS = 0;
    int m_iRefCount = 0;
    bool m_bReusable = false;
    int m_iID = 0;
};

class CUDTUnited {
public:
    CUDTUnited();
    CUDTUnited(const CUDTUnited&) = delete;
    CUDTUnited& operator=(const CUDTUnited&) = delete;
    ~CUDTUnited();

    // The process's manager.
    static CUDTUnited& instance();

    // 0. Throws (1, 0) when the platform's sockets cannot start and (3, 1) when the collector cannot;
    // a start that fails is not counted, and leaves nothing behind.
    int startup();
    int cleanup();
    bool isRunning() const;

    UDTSOCKET newSocket(vyx::AddressFamily af, int type);
    // -1 / 0 / 1, see the engine's listener; never throws.
    int newConnection(UDTSOCKET listen, const vyx::vyx_sock_addr_t& peer, CHandShake& hs,
                      const CPacket& request);
    CUDT* lookup(UDTSOCKET u);
    UDTSTATUS getStatus(UDTSOCKET u);

    int bind(UDTSOCKET u, const vyx::vyx_sock_addr_t& name, CUDTException* holder);
    int bindUDPSocket(UDTSOCKET u, vyx::SocketHandle udpsock, CUDTException* holder);
    int listen(UDTSOCKET u, int backlog, CUDTException* holder);
    UDTSOCKET accept(UDTSOCKET listen, vyx::vyx_sock_addr_t* addr);
    int connect(UDTSOCKET u, const vyx::vyx_sock_addr_t& name, CUDTException* holder);
    // The engine's report that its connection is established.
    void connect_complete(UDTSOCKET u);
    int close(UDTSOCKET u);
    int getpeername(UDTSOCKET u, vyx::vyx_sock_addr_t& name);
    int getsockname(UDTSOCKET u, vyx::vyx_sock_addr_t& name);
    // `timeout_us` < 0: no limit.
    int selectOne(UDTSOCKET* readfd, UDTSOCKET* writefd, int64_t timeout_us);
    int select(ud_set* readfds, ud_set* writefds, int64_t timeout_us);

    void setError(const CUDTException& e);
    CUDTException* getError();
    void checkTLSValue();

    CCache* cache() { return m_pCache.get(); }

    // The sockets that the library still holds, live or closed, once the collector's pass in progress
    // has destroyed what it took. Lets a test wait until closing has freed everything.
    size_t socketCount();
    // Of those, the ones that their owners have not closed, with closed listeners that still rest:
    // unlike a closed socket that lingers, none of them goes by itself while its peer answers.
    size_t openSocketCount();

private:
    // What a collector pass has taken out of the tables, to be closed and destroyed once the control
    // lock is released.
    struct Garbage {
        std::vector<std::shared_ptr<CUDTSocket>> m_Engines;  // engines to close
        std::vector<std::shared_ptr<CUDTSocket>> m_Sockets;  // sockets to close and destroy
        std::vector<std::unique_ptr<CMultiplexer>> m_Muxes;  // multiplexers without a user
    };

    static int64_t peerKey(UDTSOCKET id, int32_t isn);
    static int64_t peerKeyOf(const CUDTSocket& s);
    static bool isReadable(CUDTSocket& s);
    static bool isWritable(const CUDTSocket& s);

    UDTSOCKET nextSocketID();
    std::shared_ptr<CUDTSocket> locate(UDTSOCKET u);
    std::shared_ptr<CUDTSocket> locatePeer(const vyx::vyx_sock_addr_t& peer, UDTSOCKET id, int32_t isn);
    int acceptNew(UDTSOCKET listen, const vyx::vyx_sock_addr_t& peer, CHandShake& hs, const CPacket& request);
    void takeChannelAddress(CUDTSocket& s, bool withSelfIP);
    // The MSS of the multiplexer that owns `udpsock`, 0 when none does.
    int muxMSSOf(vyx::SocketHandle udpsock);
    void join(CUDTSocket& s, CMultiplexer& m);
    void updateMux(CUDTSocket& s, const vyx::vyx_sock_addr_t* addr, const vyx::SocketHandle* udpsock,
                   CUDTException* holder);
    void updateMuxFromListener(CUDTSocket& s, const CUDTSocket& ls);
    void garbageCollect();
    using SocketTable = std::map<UDTSOCKET, std::shared_ptr<CUDTSocket>>;
    // Moves a live socket into the closed table, for the collector. The caller holds the control lock.
    // It moves the table's own node, so that a close cannot run out of memory half way and leave the
    // socket in neither table, where nothing would ever destroy it.
    void retire(SocketTable::iterator it);
    void leaveListener(const CUDTSocket& s);
    void checkBrokenSockets();
    void removeSocket(UDTSOCKET u, Garbage& garbage);
    void finish(Garbage& garbage);

    SocketTable m_Sockets;
    vyx::vyx_mutex_t m_ControlLock;
    vyx::vyx_mutex_t m_CollectLock;  // held by a collector pass throughout; taken before m_ControlLock
    vyx::vyx_mutex_t m_IDLock;
    UDTSOCKET m_SocketID = 0;
    std::map<int64_t, std::set<UDTSOCKET>> m_PeerRec;
    vyx::vyx_mutex_t m_ErrorLock;
    std::map<UDTSOCKET, std::unique_ptr<CMultiplexer>> m_mMultiplexer;
    std::unique_ptr<CCache> m_pCache;
    std::atomic<bool> m_bClosing = false;
    vyx::vyx_mutex_t m_GCStopLock;
    CEvent m_GCStopCond;
    vyx::vyx_mutex_t m_InitLock;
    int m_iInstanceCount = 0;
    std::atomic<bool> m_bGCStatus = false;
    vyx::vyx_thread_ptr m_GCThread;
    SocketTable m_ClosedSockets;
};

}  // namespace VYX_UDT

// The library's API. Nothing leaves it by an exception: every function catches what the library throws,
// keeps it as the calling thread's last error and returns -1 (INVALID_UDTSOCK for socket and accept).
namespace UDT {

using VYX_UDT::ud_set;
using VYX_UDT::UDTOpt;
using VYX_UDT::UDTSOCKET;
using VYX_UDT::UDTSTATUS;
using ERRORINFO = VYX_UDT::CUDTException;

struct timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

int startup();
int cleanup();
UDTSOCKET socket(vyx::AddressFamily af, int type, int protocol = 0);
int bind(UDTSOCKET u, const vyx::vyx_sock_addr_t& name);
int bindUDPSocket(UDTSOCKET u, vyx::SocketHandle udpsock);
int listen(UDTSOCKET u, int backlog);
UDTSOCKET accept(UDTSOCKET u, vyx::vyx_sock_addr_t* addr);
int connect(UDTSOCKET u, const vyx::vyx_sock_addr_t& name);
int connectWithTag(UDTSOCKET u, const vyx::vyx_sock_addr_t& name, uint32_t tag);
int close(UDTSOCKET u);
int getpeername(UDTSOCKET u, vyx::vyx_sock_addr_t& name);
int getsockname(UDTSOCKET u, vyx::vyx_sock_addr_t& name);
int getsockopt(UDTSOCKET u, int level, UDTOpt optname, void* optval, int* optlen);
int setsockopt(UDTSOCKET u, int level, UDTOpt optname, const void* optval, int optlen);
int send(UDTSOCKET u, const char* buf, int len, int flags = 0);
int sendv(UDTSOCKET u, const VYX_UDT::udt_iovec* pieces, int count);
int recv(UDTSOCKET u, char* buf, int len, int flags = 0);
int selectOne(UDTSOCKET* readfd, UDTSOCKET* writefd, const timeval* timeout);
int select(ud_set* readfds, ud_set* writefds, const timeval* timeout);
ERRORINFO& getlasterror();
// See CUDTUnited::socketCount and CUDTUnited::openSocketCount.
size_t socketCount();
size_t openSocketCount();

}  // namespace UDT
