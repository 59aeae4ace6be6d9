// The two halves of a multiplexer: the send queue, whose thread sleeps until the earliest connection of
// its schedule is due and sends the packet that connection builds, and the receive queue, whose thread
// reads every datagram of the port into a receive unit, hands it to its listener, connector or
// connection, runs the timers of idle connections every 100 ms, and sooner where an ACK falls due, and
// resends connection requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "kernel/thread.h"
#include "platform/address.h"
#include "udt/channel.h"
#include "udt/event.h"
#include "udt/packet.h"
#include "udt/timer.h"
#include "udt/types.h"
#include "udt/unit.h"

namespace VYX_UDT {

class CUDT;

// A connection's place in its send schedule; made and owned by the engine. Guarded by the list lock.
struct CSNode {
    CUDT* m_pUDT = nullptr;
    int64_t m_llTimeStamp = 1;  // ticks when next due; 1 = at once
    int m_iHeapLoc = -1;        // slot in the heap, -1 when not scheduled
    bool m_bWithdrawn = false;  // closed for good: never scheduled again
};

// A min-heap of connections on their due time.
class CSndUList {
public:
    static constexpr int kArrayLength = 4096;

    CSndUList(vyx::vyx_mutex_t& windowLock, CEvent& windowCond, CTimer& timer);
    CSndUList(const CSndUList&) = delete;
    CSndUList& operator=(const CSndUList&) = delete;

    // Asks that `u` send at once; a scheduled one moves only when `reschedule` is set.
    void update(const CUDT* u, bool reschedule = true);
    // 1 with a packet to send to `addr`, or -1. Runs the engine's packData under the list lock; `pkt`
    // brings the room for the payload, as packData wants it.
    int pop(vyx::vyx_sock_addr_t& addr, CPacket& pkt);
    // Takes `u` out for good: no later update, nor the send thread itself, puts it back. Once this
    // returns, the send thread no longer uses `u`, which may then be destroyed.
    void remove(const CUDT* u);
    // The top's due time, 0 when empty.
    uint64_t getNextProcTime();

private:
    friend struct CSndUListTestAccess;

    void insert_(int64_t ts, const CUDT* u);
    void remove_(const CUDT* u);
    // Both return the slot where the node came to rest.
    int siftUp(int pos);
    void siftDown(int pos);
    void swapNodes(int a, int b);

    std::vector<CSNode*> m_pHeap;
    int m_iLastEntry = -1;
    vyx::vyx_mutex_t m_ListLock;
    vyx::vyx_mutex_t& m_WindowLock;
    CEvent& m_WindowCond;
    CTimer& m_Timer;
};

class CSndQueue {
public:
    CSndQueue();
    CSndQueue(const CSndQueue&) = delete;
    CSndQueue& operator=(const CSndQueue&) = delete;
    // Stops the thread.
    ~CSndQueue();

    // Starts the send thread; throws CUDTException (3, 1) when it cannot.
    void init(CChannel* c, CTimer* t);
    // Straight through the channel, outside the schedule.
    int sendto(const vyx::vyx_sock_addr_t& addr, CPacket& packet);

    CSndUList& schedule() { return *m_pSndUList; }

private:
    void worker();

    vyx::vyx_thread_ptr m_WorkerThread;
    std::unique_ptr<CSndUList> m_pSndUList;
    CChannel* m_pChannel = nullptr;
    CTimer* m_pTimer = nullptr;
    // The send thread's: the engine copies each packet's payload here, as much as a datagram can carry.
    // A packed packet then needs nothing of its connection, whose blocks may be released and filled
    // again, or which may close, before the packet is sent.
    std::vector<uint8_t> m_Room;
    vyx::vyx_mutex_t m_WindowLock;
    CEvent m_WindowCond;
    std::atomic<bool> m_bClosing = false;
    CEvent m_ExitCond;
};

// A connection's place on the receive list; made and owned by the engine.
struct CRNode {
    CUDT* m_pUDT = nullptr;
    int64_t m_llTimeStamp = 1;  // ticks of the last timer run
    CRNode* m_pPrev = nullptr;
    CRNode* m_pNext = nullptr;
    // Set by the engine when it connects, cleared by the receive thread when it drops the node.
    std::atomic<bool> m_bOnList = false;
    // Among the connections whose ACK the receive thread watches. Receive thread only.
    bool m_bAckWatched = false;
};

// The connected sockets, the least recently served first. Receive thread only.
class CRcvUList {
public:
    void insert(const CUDT* u);
    void remove(const CUDT* u);
    void update(const CUDT* u);

    CRNode* m_pUList = nullptr;
    CRNode* m_pLast = nullptr;
};

// Socket id to connection. Receive thread only.
class CHash {
public:
    CHash() = default;
    CHash(const CHash&) = delete;
    CHash& operator=(const CHash&) = delete;
    ~CHash();

    void init(int size);
    CUDT* lookup(int32_t id);
    void insert(int32_t id, CUDT* u);
    void remove(int32_t id);

private:
    struct CBucket {
        int32_t m_iID;
        CUDT* m_pUDT;
        CBucket* m_pNext;
    };
    size_t chain(int32_t id) const;

    std::vector<CBucket*> m_pBucket;
    int m_iHashSize = 0;
};

// The sockets connecting through this port.
class CRendezvousQueue {
public:
    CRendezvousQueue() = default;
    CRendezvousQueue(const CRendezvousQueue&) = delete;
    CRendezvousQueue& operator=(const CRendezvousQueue&) = delete;

    // `ttl` is an absolute CTimer::getTime after which the attempt has failed.
    void insert(UDTSOCKET id, CUDT* u, vyx::AddressFamily ipv, const vyx::vyx_sock_addr_t& addr,
                uint64_t ttl);
    void remove(UDTSOCKET id);
    // The connector of `addr` with id `id` (any id when it is 0), whose id `id` then becomes.
    CUDT* retrieve(const vyx::vyx_sock_addr_t& addr, UDTSOCKET& id);
    // Resends requests more than 250 ms old; ends attempts whose time-to-live has passed.
    void updateConnStatus(CChannel& channel);

private:
    struct CRL {
        UDTSOCKET m_iID;
        CUDT* m_pUDT;
        vyx::AddressFamily m_iIPversion;
        vyx::vyx_sock_addr_t m_PeerAddr;
        uint64_t m_ullTTL;
    };
    std::list<CRL> m_lRendezvousID;
    vyx::vyx_mutex_t m_RIDVectorLock;
};

class CRcvQueue {
public:
    CRcvQueue();
    CRcvQueue(const CRcvQueue&) = delete;
    CRcvQueue& operator=(const CRcvQueue&) = delete;
    // Stops the thread.
    ~CRcvQueue();

    // Starts the receive thread; throws CUDTException (3, 1) when it cannot.
    void init(int qsize, int payload, vyx::AddressFamily version, int hsize, CChannel* c, CTimer* t);

    // The engine's side.
    // Waits up to 1 s for a packet stored for connecting socket `id`: its payload length, or -1.
    int recvfrom(int32_t id, CPacket& packet);
    // 0, or -1 when the port has a listener already.
    int setListener(CUDT* u);
    void removeListener(const CUDT* u);
    void registerConnector(UDTSOCKET id, CUDT* u, vyx::AddressFamily ipv, const vyx::vyx_sock_addr_t& addr,
                           uint64_t ttl);
    void removeConnector(UDTSOCKET id);
    void setNewEntry(CUDT* u);
    // Any thread: connection `id` has an ACK to send at once; the receive thread sends it on its next
    // pass.
    void requestAck(int32_t id);
    // The pool the engine's receive buffer takes its units from.
    CUnitQueue& unitQueue() { return m_UnitQueue; }

    // The collector's side, before it destroys an engine that is no longer in this queue's tables:
    // returns once the pass that the thread is in, which may still hold the engine, has ended, or the
    // thread has.
    void awaitPass() const;

private:
    void worker();
    void dispatch(const vyx::vyx_sock_addr_t& addr, CUnit* unit);
    void discardOne();
    void timerPass();
    // Runs the timers of the connections whose ACK has fallen due, and of those whose reader asked.
    void ackPass();
    // Watches `u` while data waits for its ACK.
    void watchAck(CUDT* u);
    // The oldest connection still to be taken on, or null; only the worker takes one off.
    CUDT* firstNewEntry();
    void dropFirstNewEntry();
    void storePkt(int32_t id, std::unique_ptr<CPacket> pkt);
    void logDroppedHandshake(const vyx::vyx_sock_addr_t& addr, const CPacket& packet) const;

    vyx::vyx_thread_ptr m_WorkerThread;
    CUnitQueue m_UnitQueue;
    std::unique_ptr<CRcvUList> m_pRcvUList;
    std::unique_ptr<CHash> m_pHash;
    CChannel* m_pChannel = nullptr;
    CTimer* m_pTimer = nullptr;
    int m_iPayloadSize = 0;
    std::atomic<bool> m_bClosing = false;
    std::atomic<bool> m_bWorkerDone = true;
    std::atomic<uint64_t> m_iPasses = 0;  // ended by the thread; what it did in a pass comes before
    CEvent m_ExitCond;
    vyx::vyx_mutex_t m_LSLock;
    std::atomic<CUDT*> m_pListener = nullptr;
    std::unique_ptr<CRendezvousQueue> m_pRendezvousQueue;
    std::vector<CUDT*> m_vNewEntry;
    vyx::vyx_mutex_t m_IDLock;
    // Connections with data waiting for an ACK, by id: when the peer has stopped sending, nothing else
    // runs their timers before the idle pass, 100 ms on. Receive thread only.
    std::vector<int32_t> m_vAckWatch;
    // Ids whose reader asked for an ACK, under m_AckRequestLock, and the pass's copy of them.
    std::vector<int32_t> m_vAckRequests;
    std::vector<int32_t> m_vAckRequestsTaken;
    vyx::vyx_mutex_t m_AckRequestLock;
    std::map<int32_t, std::deque<std::unique_ptr<CPacket>>> m_mBuffer;
    vyx::vyx_mutex_t m_PassLock;
    CEvent m_PassCond;
};

}  // namespace VYX_UDT
