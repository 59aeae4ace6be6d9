// The per-connection engine of the reliable-UDP transport: one per socket, owned by the socket manager.
//
// It connects (as a caller, a rendezvous peer, or the accepted side of a listener that answers with
// SYN cookies), moves stream data through its send and receive buffers, answers and sends the control
// packets, and runs its timers. It reaches the network through its multiplexer's queues: the send
// queue's schedule asks it for packets (packData), the receive queue hands it what arrives
// (processData, processCtrl, processConnectResponse, processListenHandshake) and runs its timers
// (checkTimers).
//
// Threads:
// - application threads: open, listen, connect, close, send, sendv, recv, setOpt, getOpt;
// - the send thread: packData, which alone writes m_iSndCurrSeqNo, m_ullTargetTime and m_ullTimeDiff;
// - the receive thread: everything that arrives, and the timers.
// Flags and values that one of them writes and another reads are atomic. The ACK lock keeps the send
// thread's reads of blocks (their payloads and delivery records) apart from the release of acknowledged
// ones; the send and receive locks serialise the application's sends and reads; the connection lock,
// set-up and options; the settings lock, what a listener's accepted connections copy from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "kernel/thread.h"
#include "platform/address.h"
#include "udt/buffer.h"
#include "udt/ccc.h"
#include "udt/event.h"
#include "udt/exception.h"
#include "udt/list.h"
#include "udt/packet.h"
#include "udt/rate_sampler.h"
#include "udt/types.h"

namespace VYX_UDT {

class CCache;
class CRcvQueue;
class CSndQueue;
class CUnit;
class CUnitQueue;
struct CRNode;
struct CSNode;

// Whether this process offers BBR in its handshakes (UDT_USE_BBR). Read by every handshake.
extern std::atomic<bool> udt_use_bbr;

// RFC 1321, through the crypto library.
class CMD5 {
public:
    static void compute(const char* input, unsigned char result[16]);
};

class CUDT {
public:
    CUDT();
    // The engine of a connection that the listener `ancestor` accepts: its settings, a clone of its
    // controller factory, and reuse address on.
    explicit CUDT(const CUDT& ancestor);
    CUDT& operator=(const CUDT&) = delete;
    ~CUDT();

    // Settings, options (UDTOpt), and the object's life.
    void open();
    void setOpt(UDTOpt optName, const void* optval, int optlen);
    void getOpt(UDTOpt optName, void* optval, int& optlen);

    // Connection set-up and close.
    void listen();
    // Errors are thrown; a non-blocking connect returns at once and completes on the receive thread.
    void connect(const vyx::vyx_sock_addr_t& peer);
    // 0 connected, 1 in progress (send the next request now), -1 not for this socket or refused.
    int processConnectResponse(const CPacket& response);
    // The listener's handling of a datagram to socket id 0. The result is for tests.
    int processListenHandshake(const vyx::vyx_sock_addr_t& addr, CPacket& packet);
    // Called by the socket manager for a request that passed the cookie check; answers the peer.
    void acceptConnection(const vyx::vyx_sock_addr_t& peer, CHandShake& hs, const CPacket& request);
    void close();
    // Leaves the send schedule for good. Closing does this, save while it lingers; whoever destroys
    // the engine calls it first, as the send thread packs from it until then.
    void withdraw();
    // The queue that receives its packets, once it has one.
    const CRcvQueue* receiveQueue() const { return m_pRcvQueue; }

    // Control packets.
    void sendCtrl(int pkttype, const void* lparam = nullptr, void* rparam = nullptr, int size = 0);
    void processCtrl(CPacket& ctrlpkt);
    static int packRateInfo(std::span<uint32_t> buf, uint64_t received, uint64_t elapsed, int32_t largest,
                            int32_t losses);
    static int unpackRateInfo(std::span<const uint32_t> buf, uint64_t& received, uint64_t& elapsed,
                              int32_t& largest, int32_t& losses);
    // Packets sent and not yet acknowledged.
    int32_t getFlightSpan() const;

    // Data path and timers.
    int send(const uint8_t* data, int len, CUDTException* holder);
    int sendv(const udt_iovec* pieces, int count, CUDTException* holder);
    int recv(uint8_t* data, int len);
    // The send thread's: the payload length of the packet built (0: nothing), and in `ts` the tick time
    // at which the connection is due again (0: do not reschedule). `packet` brings the room for the
    // payload, m_pcData with getLength() bytes, at least the payload size: the payload is copied there,
    // so that the packet owes nothing to the send buffer once this returns.
    int packData(CPacket& packet, uint64_t& ts);
    // The receive thread's: 0, or -1 when the packet was not stored (the unit stays free).
    int processData(CUnit* unit);
    void checkTimers();
    // The receive thread's: 0 while nothing waits to be acknowledged, else the tick time at which the
    // full ACK falls due (1: at once, as the reader asked for one). Arriving packets run the timers; this
    // lets the receive queue run them when the peer has stopped sending, long before its idle pass.
    uint64_t getAckDueTime() const;
    int requeueExpired(int32_t last, uint64_t age_us);
    void CCUpdate();
    int getCwnd() const;

    // What the socket manager and the queues read and set.
    UDTSOCKET getSocketID() const { return m_SocketID; }
    void setSocketID(UDTSOCKET id) { m_SocketID = id; }
    UDTSOCKET getPeerID() const { return m_PeerID; }
    int getSockType() const { return m_iSockType; }
    void setSockType(int type) { m_iSockType = type; }
    vyx::AddressFamily getIPVersion() const { return m_iIPversion; }
    void setIPVersion(vyx::AddressFamily version) { m_iIPversion = version; }
    void setCache(CCache* cache) { m_pCache = cache; }
    // The multiplexer's queues, given before open's traffic starts.
    void setQueues(CSndQueue* snd, CRcvQueue* rcv) {
        m_pSndQueue = snd;
        m_pRcvQueue = rcv;
    }
    // Every later datagram carries prefix byte 0x09 and `tag` (in wire order).
    void setTag(uint32_t tag);
    int getMSS() const { return m_iMSS; }
    int getPayloadSize() const { return m_iPayloadSize; }
    int getUDPSndBufSize() const { return m_iUDPSndBufSize; }
    int getUDPRcvBufSize() const { return m_iUDPRcvBufSize; }
    bool isReuseAddr() const { return m_bReuseAddr; }
    bool isRendezvous() const { return m_bRendezvous; }
    bool isSynRecving() const { return m_bSynRecving; }
    bool isOpened() const { return m_bOpened; }
    bool isListening() const { return m_bListening; }
    bool isConnecting() const { return m_bConnecting; }
    bool isConnected() const { return m_bConnected; }
    bool isClosing() const { return m_bClosing; }
    bool isBroken() const { return m_bBroken; }
    void setBroken() { m_bBroken = true; }
    void setClosing() { m_bClosing = true; }
    // Decrements the broken counter and says whether it was above 0 before.
    bool countDownBroken() { return m_iBrokenCounter-- > 0; }
    uint64_t getLingerExpiration() const { return m_ullLingerExpiration; }
    void setLingerExpiration(uint64_t us) { m_ullLingerExpiration = us; }
    int32_t getISN() const { return m_iISN; }
    int getFlightFlagSize() const { return m_iFlightFlagSize; }
    // The address at which the peer sees this side, from the handshake (CIPAddress::pton form).
    const uint32_t* getSelfIP() const { return m_piSelfIP; }
    const vyx::vyx_sock_addr_t* getPeerAddr() const { return m_pPeerAddr.get(); }
    // Readiness for select: acknowledged data to read (a whole message on a datagram socket), room to
    // queue more; and whether anything is held at all (the collector's view).
    bool hasReadableData();
    bool hasSendRoom() const;
    bool hasRcvBuffer() const { return m_bBuffersMade; }
    int getRcvDataSize() const;
    int getSndDataSize() const;
    // The receive node is on the receive thread's list.
    bool isOnRcvList() const;
    CSNode* getSNode() const { return m_pSNode.get(); }
    CRNode* getRNode() const { return m_pRNode.get(); }

    // The connection request this side sends, and what the receive queue needs to resend it.
    // Copies: the connecting thread may be changing them.
    CHandShake getConnReq() const;
    UDTSOCKET getResponseID() const;
    uint64_t getLastReqTime() const { return m_llLastReqTime; }
    void setLastReqTime(uint64_t us) { m_llLastReqTime = us; }
    void stopConnecting() { m_bConnecting = false; }
    bool isTagged() const { return m_bTagged; }
    uint32_t getTag() const { return m_iTag; }
    // Stamps prefix byte 1 and the tag of a tagged connection.
    void tagPacket(CPacket& packet) const;

private:
    friend class CUDTTestAccess;  // tests: the fields below, and m_PacketTap

    // The SYN interval, the unit of the engine's timers.
    static constexpr uint64_t m_ullSYNIntUs = 10000;
    // A peer's MSS below this leaves no room for a payload worth sending.
    static constexpr int kMinMSS = 100;
    // The smallest MSS of our own: the receive units, MSS - 56 bytes, must hold the largest control
    // payload that a peer sends, the 48-byte handshake record and BBR ACK. (A peer's smaller MSS only
    // makes our packets smaller.)
    static constexpr int kMinOwnMSS = 2 * 28 + CHandShake::m_iContentSize;
    static constexpr int kMinFlightFlag = 32;
    // The largest flow window taken from a peer: the sender's loss list is sized from it (two ranges
    // per packet), so a peer's word must not size our memory. Far above what the default buffers use.
    // Also the largest flight flag of our own (UDT_FC).
    static constexpr int kMaxFlowWindow = 1 << 17;

    void initSynch();
    void releaseSynch();

    // Set-up.
    int handleConnectResponse(const CPacket& response);
    void failConnect(int major, int minor);
    void prepareConnection(int32_t isn);
    void setupBuffers();
    void setupCC(const CHandShake& peer);
    void connected();
    void makeCookie(const vyx::vyx_sock_addr_t& addr, int64_t minute, int32_t& cookie, char* text,
                    int textsize) const;
    int32_t ownVersion() const;
    void sendHandshake(const CHandShake& hs, int32_t dest, const CPacket* request);

    // Control.
    void sendAck(bool light);
    void sendAckCtrl(int type, int32_t lparam, const uint32_t* words, int count);
    void processAck(const CPacket& ctrlpkt);
    void processNak(const CPacket& ctrlpkt);
    void processAck2(const CPacket& ctrlpkt);
    void processDropReq(const CPacket& ctrlpkt);
    void processHandshake(const CPacket& ctrlpkt);
    void breakConnection(int counter);
    void updateRTT(int32_t rtt);
    // What a full ACK would acknowledge now: the first sequence not yet received in order.
    int32_t ackCandidate() const;
    // Whether `room` free packets widen the window that the last full ACK told of by enough to be worth
    // an ACK that acknowledges nothing new.
    bool widensWindow(int32_t room) const;

    // Data path.
    int sendStream(int len, CUDTException* holder, const std::function<void(int size)>& append);
    void waitForSendSpace(CUDTException* holder);
    void sendBBRNak(uint64_t now_us);
    void logStats(uint64_t now);
    // To the peer, or to `to`.
    void sendPkt(CPacket& packet, const vyx::vyx_sock_addr_t* to = nullptr);
    void schedule(bool reschedule);

    // Identity, settings (UDTOpt) and the multiplexer.
    UDTSOCKET m_SocketID = 0;
    int m_iSockType = 1;
    UDTSOCKET m_PeerID = 0;
    int m_iPktSize = 1500 - 28;
    int m_iPayloadSize = 1500 - 56;
    std::atomic<int> m_iMSS = 1500;
    std::atomic<bool> m_bSynSending = true;
    std::atomic<bool> m_bSynRecving = true;
    int m_iFlightFlagSize = 25600;
    int m_iSndBufSize = 8192;
    int m_iRcvBufSize = 8192;
    linger m_Linger{1, 180};
    int m_iUDPSndBufSize = 65536;
    int m_iUDPRcvBufSize = 12288000;
    vyx::AddressFamily m_iIPversion = vyx::AddressFamily::kIpv4;
    bool m_bRendezvous = false;
    std::atomic<int> m_iSndTimeOut = -1;
    std::atomic<int> m_iRcvTimeOut = -1;
    bool m_bReuseAddr = true;
    std::atomic<int64_t> m_llMaxBW = -1;
    std::unique_ptr<CCCVirtualFactory> m_pCCFactory;
    std::unique_ptr<CCC> m_pCC;
    CCache* m_pCache = nullptr;
    bool m_bTagged = false;
    uint32_t m_iTag = 0;  // in wire order
    CSndQueue* m_pSndQueue = nullptr;
    CRcvQueue* m_pRcvQueue = nullptr;
    CUnitQueue* m_pUnitQueue = nullptr;  // the receive queue's, or a test's
    std::unique_ptr<vyx::vyx_sock_addr_t> m_pPeerAddr;
    uint32_t m_piSelfIP[4] = {};
    std::unique_ptr<CSNode> m_pSNode;
    std::unique_ptr<CRNode> m_pRNode;
    // Tests only: every datagram goes here instead of the send queue.
    std::function<void(const CPacket&)> m_PacketTap;

    // State.
    std::atomic<bool> m_bListening = false;
    std::atomic<bool> m_bConnecting = false;
    std::atomic<bool> m_bConnected = false;
    std::atomic<bool> m_bClosing = false;
    std::atomic<bool> m_bShutdown = false;
    std::atomic<bool> m_bBroken = false;
    std::atomic<bool> m_bPeerHealth = true;
    std::atomic<bool> m_bOpened = false;
    std::atomic<int> m_iBrokenCounter = 0;
    std::atomic<int> m_iEXPCount = 1;
    std::atomic<uint64_t> m_ullLingerExpiration = 0;

    // Buffers and lists, made at connection.
    std::unique_ptr<CSndBuffer> m_pSndBuffer;
    std::unique_ptr<CRcvBuffer> m_pRcvBuffer;
    std::unique_ptr<CSndLossList> m_pSndLossList;
    std::unique_ptr<CRcvLossList> m_pRcvLossList;
    std::unique_ptr<CACKWindow> m_pACKWindow;
    std::unique_ptr<CPktTimeWindow> m_pSndTimeWindow;
    std::unique_ptr<CPktTimeWindow> m_pRcvTimeWindow;
    CRateSampler m_RateSampler;
    // Set once the buffers above exist; they then stay until destruction.
    std::atomic<bool> m_bBuffersMade = false;
    // Free receive room in the last full ACK, packets: a reader that frees room behind a small window
    // makes the next ACK go out even when it acknowledges nothing new. Written by the receive thread,
    // read by the reader.
    std::atomic<int32_t> m_iLastAdvertisedRoom = 0;
    // Set by a reader that freed such room: the receive thread sends a full ACK at its next pass, as the
    // peer, stopped by its window, sends nothing that would run the timers.
    std::atomic<bool> m_bAckRequested = false;

    // Handshake.
    mutable vyx::vyx_mutex_t m_HandshakeLock;  // m_ConnReq and m_ConnRes
    CHandShake m_ConnReq;
    CHandShake m_ConnRes;
    std::atomic<uint64_t> m_llLastReqTime = 0;  // us; 0 = send the next request at once
    // Why a connect failed without a time-out: its error code (major x 1000 + minor), 0 while none.
    std::atomic<int> m_iConnectFailure = 0;
    uint64_t m_StartTime = 0;  // us

    // Sending.
    std::atomic<uint64_t> m_ullInterval = 0;         // ticks between packets
    std::atomic<double> m_dCongestionWindow = 16.0;  // packets
    uint64_t m_ullTargetTime = 0;                    // send thread
    uint64_t m_ullTimeDiff = 0;                      // send thread
    std::atomic<int32_t> m_iFlowWindowSize = 0;
    int32_t m_iMaxFlowWindow = 0;  // the peer's flight flag at connection: what the loss list holds
    std::atomic<int32_t> m_iSndLastAck = 0;
    std::atomic<int32_t> m_iSndLastDataAck = 0;
    std::atomic<int32_t> m_iSndCurrSeqNo = 0;
    int32_t m_iLastDecSeq = 0;
    int32_t m_iSndLastAck2 = 0;
    uint64_t m_ullSndLastAck2Time = 0;  // us
    std::atomic<int32_t> m_iISN = 0;

    // Receiving.
    int32_t m_iRcvLastAck = 0;
    int32_t m_iRcvLastAckAck = 0;
    int32_t m_iAckSeqNo = 0;
    uint64_t m_ullLastAckTime = 0;  // ticks
    std::atomic<int32_t> m_iRcvCurrSeqNo = 0;
    std::atomic<int32_t> m_iPeerISN = 0;
    int32_t m_iLastRTTSample = 0;

    // Both.
    std::atomic<int32_t> m_iRTT = 100000;  // us
    std::atomic<int32_t> m_iRTTVar = 50000;
    std::atomic<int32_t> m_iDeliveryRate = 0;  // packets per second, 0 while unknown
    std::atomic<int32_t> m_iBandwidth = 1;     // packets per second

    // Timers, in ticks unless marked.
    uint64_t m_ullCPUFrequency = 1;
    uint64_t m_ullSYNInt = 0;
    uint64_t m_ullACKInt = 0;
    uint64_t m_ullMinExpInt = 0;
    uint64_t m_ullNextACKTime = 0;
    std::atomic<uint64_t> m_ullLastRspTime = 0;
    // The base of the first retransmission timer: the last time the peer told about this side's data
    // (an ACK or NAK), or anything arrived with nothing of ours in flight. Data and other control
    // packets keep the peer alive but must not hold back a retransmission.
    std::atomic<uint64_t> m_ullLastRspAckTime = 0;
    uint64_t m_ullEXP2Time = 0;
    int m_iEXP2Count = 1;
    uint64_t m_ullNextStatTime = 0;
    uint64_t m_ullNextBBRNakTime = 0;  // us
    int m_iPktCount = 0;
    int m_iLightACKCount = 1;
    std::unique_ptr<uint32_t[]> m_pcNakBuf;

    // Totals.
    std::atomic<int64_t> m_llSentTotal = 0;
    std::atomic<int64_t> m_llRecvTotal = 0;
    std::atomic<int> m_iSentACKTotal = 0;
    std::atomic<int> m_iRecvACKTotal = 0;
    std::atomic<int> m_iSentNAKTotal = 0;
    std::atomic<int> m_iRecvNAKTotal = 0;

    // Synchronisation.
    vyx::vyx_mutex_t m_ConnectionLock;
    CEvent m_SendBlockCond;
    vyx::vyx_mutex_t m_SendBlockLock;
    vyx::vyx_mutex_t m_AckLock;
    CEvent m_RecvDataCond;
    vyx::vyx_mutex_t m_RecvDataLock;
    vyx::vyx_mutex_t m_SendLock;
    vyx::vyx_mutex_t m_RecvLock;
    // The settings that an accepted connection copies from its listener, on the receive thread. A
    // leaf, taken last by setOpt: the connection lock will not do, as listen and close hold it while
    // they take the receive queue's listener lock, which the receive thread holds during the copy.
    mutable vyx::vyx_mutex_t m_SettingsLock;
};

}  // namespace VYX_UDT
