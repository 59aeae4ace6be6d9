// The engine's construction, opening, options and synchronisation.
#include "udt/core.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "udt/api.h"
#include "udt/queue.h"
#include "udt/timer.h"

namespace VYX_UDT {

// One switch for the whole process: setting UDT_USE_BBR through one socket changes it for the
// others too.
std::atomic<bool> udt_use_bbr = true;

namespace {

// Copies with memcpy, so the caller's buffer needs no alignment. A longer buffer is accepted and
// its tail ignored; a null or short one throws (5, 3), for example 4 bytes for the 64-bit
// UDT_MAXBW.
template <class T>
T read_opt(const void* optval, int optlen) {
    T value{};
    if (optval == nullptr || optlen < static_cast<int>(sizeof(T))) throw CUDTException(5, 3, 0);
    std::memcpy(&value, optval, sizeof(T));
    return value;
}

bool read_bool(const void* optval, int optlen) {
    // Callers pass a C++ bool or a 32-bit int.
    if (optval != nullptr && optlen >= static_cast<int>(sizeof(int32_t)))
        return read_opt<int32_t>(optval, optlen) != 0;
    // Reached with fewer than 4 bytes, where the first byte decides, and with a null pointer,
    // which read_opt() refuses.
    return read_opt<bool>(optval, optlen);
}

// Packets of `size` bytes, in bytes: an MSS raised after a buffer size was set, or a large buffer,
// would overflow an int.
int bytes_of(int packets, int size) {
    // Multiplied in 64 bits: 2,000,000 packets of 1472 bytes make 2,944,000,000, which is past the
    // int limit and is reported as 2,147,483,647.
    const int64_t bytes = int64_t{packets} * size;
    return static_cast<int>(std::clamp<int64_t>(bytes, 0, std::numeric_limits<int>::max()));
}

// On entry optlen is the room in the caller's buffer, on return the bytes written. When this
// throws, both are as they were.
template <class T>
void write_opt(void* optval, int& optlen, T value) {
    if (optval == nullptr || optlen < static_cast<int>(sizeof(T))) throw CUDTException(5, 3, 0);
    std::memcpy(optval, &value, sizeof(T));
    optlen = static_cast<int>(sizeof(T));
}

}  // namespace

// A new engine starts with the factory of the native controller; UDT_CC can replace it until the
// engine starts to connect.
CUDT::CUDT() : m_pCCFactory(std::make_unique<CCCFactory<CUDTCC>>()) {
    initSynch();
    m_RateSampler.init();
}

// Makes the engine of an accepted connection from its listener. Options are taken over, while the
// connection's own state is not: open() still has to run on the new engine.
CUDT::CUDT(const CUDT& ancestor) {
    {
        // The receive thread makes the accepted side while an application thread may be setting the
        // listener's options; UDT_CC even destroys the factory cloned here.
        CGuard settings(ancestor.m_SettingsLock);
        m_iSockType = ancestor.m_iSockType;
        m_iMSS = ancestor.m_iMSS.load();
        m_bSynSending = ancestor.m_bSynSending.load();
        m_bSynRecving = ancestor.m_bSynRecving.load();
        m_iFlightFlagSize = ancestor.m_iFlightFlagSize;
        m_iSndBufSize = ancestor.m_iSndBufSize;
        m_iRcvBufSize = ancestor.m_iRcvBufSize;
        m_Linger = ancestor.m_Linger;
        m_iUDPSndBufSize = ancestor.m_iUDPSndBufSize;
        m_iUDPRcvBufSize = ancestor.m_iUDPRcvBufSize;
        m_iIPversion = ancestor.m_iIPversion;
        m_bRendezvous = ancestor.m_bRendezvous;
        m_iSndTimeOut = ancestor.m_iSndTimeOut.load();
        m_iRcvTimeOut = ancestor.m_iRcvTimeOut.load();
        // Set whatever the listener has, so an accepted engine never inherits a false here.
        m_bReuseAddr = true;
        m_llMaxBW = ancestor.m_llMaxBW.load();
        // A clone, so that a later UDT_CC on the listener, which replaces its factory, does not
        // touch this engine's.
        m_pCCFactory = ancestor.m_pCCFactory->clone();
        m_pCache = ancestor.m_pCache;
        m_bTagged = ancestor.m_bTagged;
        m_iTag = ancestor.m_iTag;
    }
    initSynch();
    m_RateSampler.init();
}

CUDT::~CUDT() {
    // The controller hears of the close only here. Until the receive thread has let go of the
    // connection, some time after close, it may be inside the controller; the socket manager destroys
    // an engine only after that, and after the send thread has let go of it too.
    if (m_pCC) m_pCC->close();
}

void CUDT::initSynch() {
    // The locks and events are members, made with the object.
}

// Gets threads out of blocking sends and receives. Each event is set first to wake a waiter; then
// its lock is taken and dropped at once, which succeeds only when the thread holding it has let
// go. With the lock first, this thread could wait for one that nothing has woken.
void CUDT::releaseSynch() {
    m_SendBlockCond.set();
    { CGuard send(m_SendLock); }
    m_RecvDataCond.set();
    { CGuard recv(m_RecvLock); }
}

void CUDT::open() {
    CGuard cg(m_ConnectionLock);

    // An MSS of 1500 gives packets of 1472 bytes and payloads of 1444. Both are fixed here, which
    // is one reason why setOpt() refuses UDT_MSS once the engine is open.
    m_iPktSize = m_iMSS - 28;
    m_iPayloadSize = m_iPktSize - 28;

    m_iEXPCount = 1;
    m_iBandwidth = 1;
    // No arrival rate is known before the peer reports one: a made-up rate would set the pace at the
    // first loss of slow start.
    m_iDeliveryRate = 0;
    m_iAckSeqNo = 0;
    m_ullLastAckTime = 0;

    m_StartTime = CTimer::getTime();
    m_llSentTotal = m_llRecvTotal = 0;
    m_iSentACKTotal = m_iRecvACKTotal = m_iSentNAKTotal = m_iRecvNAKTotal = 0;

    if (!m_pSNode) {
        m_pSNode = std::make_unique<CSNode>();
        m_pSNode->m_pUDT = this;
    }
    if (!m_pRNode) {
        m_pRNode = std::make_unique<CRNode>();
        m_pRNode->m_pUDT = this;
    }

    // Starting values until there are measurements: ten SYN intervals for the RTT, and half of
    // that for its variation.
    m_iRTT = 10 * m_ullSYNIntUs;
    m_iRTTVar = m_iRTT >> 1;
    m_ullCPUFrequency = CTimer::getCPUFrequency();

    // Intervals are kept in ticks of CTimer::rdtsc(), as microseconds times ticks per microsecond,
    // so they can be added to its readings directly. The shortest EXP interval is 300000 us, or
    // 0.3 s.
    m_ullSYNInt = m_ullSYNIntUs * m_ullCPUFrequency;
    m_ullMinExpInt = 300000 * m_ullCPUFrequency;
    m_ullACKInt = m_ullSYNInt;

    // One reading serves the timers below, so they start from the same instant and the first ACK
    // falls due one SYN interval later.
    const uint64_t now = CTimer::rdtsc();
    m_ullLastRspTime = now;
    m_ullLastRspAckTime = now;
    m_ullNextACKTime = now + m_ullSYNInt;
    m_iPktCount = 0;
    m_iLightACKCount = 1;
    m_ullTargetTime = 0;
    m_ullTimeDiff = 0;
    m_iLastRTTSample = 0;
    m_RateSampler.updateMinRTT(0, static_cast<uint32_t>(m_iRTT / 2));

    m_ullNextStatTime = now;
    m_ullEXP2Time = now;
    m_iEXP2Count = 1;
    // Unlike the tick values around it, this one starts from CTimer::getTime(); the two clocks
    // must not be compared with each other.
    m_ullNextBBRNakTime = m_StartTime;

    // Set last and under m_ConnectionLock, which setOpt() takes as well, so an option is changed
    // either before the set-up above or after it, never in the middle.
    m_bOpened = true;
}

void CUDT::setTag(uint32_t tag) {
    m_bTagged = true;
    m_iTag = tag;
}

void CUDT::tagPacket(CPacket& packet) const {
    if (m_bTagged) packet.setTag(m_iTag);
}

// Takes four locks in a fixed order: connection, send, receive, settings. Code that needs several
// of them has to keep to that order or risk a deadlock. The settings lock is what holds off the
// copy constructor. Values are read and checked before they are stored, so a call that throws
// leaves the option as it was.
void CUDT::setOpt(UDTOpt optName, const void* optval, int optlen) {
    if (m_bBroken || m_bClosing) throw CUDTException(2, 1, 0);

    CGuard cg(m_ConnectionLock);
    CGuard sendguard(m_SendLock);
    CGuard recvguard(m_RecvLock);
    CGuard settings(m_SettingsLock);

    switch (optName) {
        case UDT_MSS: {
            if (m_bOpened) throw CUDTException(5, 1, 0);
            const int value = read_opt<int>(optval, optlen);
            if (value < kMinOwnMSS) throw CUDTException(5, 3, 0);
            // Keeps the MSS within both UDP buffers: with buffers of 65536 bytes, a request for
            // 70000 becomes 65536. UDP_SNDBUF and UDP_RCVBUF hold the same rule from their side by
            // never going below the MSS.
            m_iMSS = std::min({value, m_iUDPSndBufSize, m_iUDPRcvBufSize});
            break;
        }
        case UDT_SNDSYN:
            m_bSynSending = read_bool(optval, optlen);
            break;
        case UDT_RCVSYN:
            m_bSynRecving = read_bool(optval, optlen);
            break;
        case UDT_CC: {
            if (m_bConnecting || m_bConnected) throw CUDTException(5, 1, 0);
            // The option's value is itself a pointer, so optval points to a pointer. The factory
            // is cloned, and the caller keeps its own.
            const auto* factory = read_opt<const CCCVirtualFactory*>(optval, optlen);
            if (factory == nullptr) throw CUDTException(5, 3, 0);
            m_pCCFactory = factory->clone();
            break;
        }
        case UDT_FC: {
            if (m_bConnecting || m_bConnected) throw CUDTException(5, 2, 0);
            const int value = read_opt<int>(optval, optlen);
            if (value < 1) throw CUDTException(5, 3);
            // Bounded above too, as memory is sized from it: the receiver's loss list at connection
            // (16 bytes a packet), and the receive buffer, which it caps. No larger a window is
            // taken from a peer's handshake either.
            m_iFlightFlagSize = std::clamp(value, kMinFlightFlag, kMaxFlowWindow);
            break;
        }
        case UDT_SNDBUF: {
            if (m_bOpened) throw CUDTException(5, 1, 0);
            const int value = read_opt<int>(optval, optlen);
            if (value <= 0) throw CUDTException(5, 3, 0);
            // One packet at least: a send buffer of none would never have room, and every blocking
            // send would wait for ever.
            m_iSndBufSize = std::max(value / (m_iMSS - 28), 1);
            break;
        }
        case UDT_RCVBUF: {
            if (m_bOpened) throw CUDTException(5, 1, 0);
            const int value = read_opt<int>(optval, optlen);
            if (value <= 0) throw CUDTException(5, 3, 0);
            const int packet = m_iMSS - 28;
            m_iRcvBufSize = value > kMinFlightFlag * packet ? value / packet : kMinFlightFlag;
            // The cap is the flow window as it stands now, so a receive buffer larger than that
            // needs UDT_FC raised beforehand.
            m_iRcvBufSize = std::min(m_iRcvBufSize, m_iFlightFlagSize);
            break;
        }
        case UDT_LINGER:
            m_Linger = read_opt<linger>(optval, optlen);
            break;
        case UDP_SNDBUF:
            if (m_bOpened) throw CUDTException(5, 1, 0);
            // A smaller request is raised to the MSS, so that a full packet fits the socket's
            // buffer.
            m_iUDPSndBufSize = std::max(read_opt<int>(optval, optlen), m_iMSS.load());
            break;
        case UDP_RCVBUF:
            if (m_bOpened) throw CUDTException(5, 1, 0);
            m_iUDPRcvBufSize = std::max(read_opt<int>(optval, optlen), m_iMSS.load());
            break;
        case UDT_RENDEZVOUS:
            if (m_bConnecting || m_bConnected) throw CUDTException(5, 1, 0);
            m_bRendezvous = read_bool(optval, optlen);
            break;
        case UDT_SNDTIMEO:
            m_iSndTimeOut = read_opt<int>(optval, optlen);
            break;
        case UDT_RCVTIMEO:
            m_iRcvTimeOut = read_opt<int>(optval, optlen);
            break;
        case UDT_REUSEADDR:
            if (m_bOpened) throw CUDTException(5, 1, 0);
            m_bReuseAddr = read_bool(optval, optlen);
            break;
        case UDT_MAXBW:
            m_llMaxBW = read_opt<int64_t>(optval, optlen);
            break;
        case UDT_USE_BBR:
            udt_use_bbr = read_bool(optval, optlen);
            break;
        default:  // the read-only ones, the unsupported ones and unknown numbers
            throw CUDTException(5, 0, 0);
    }
}

// Flags are written as a C++ bool, although setOpt() also takes an int: a caller that reads the
// result as an int has to clear it first, or go by the returned optlen.
void CUDT::getOpt(UDTOpt optName, void* optval, int& optlen) {
    CGuard cg(m_ConnectionLock);

    switch (optName) {
        case UDT_MSS:
            write_opt<int>(optval, optlen, m_iMSS);
            break;
        case UDT_SNDSYN:
            write_opt<bool>(optval, optlen, m_bSynSending);
            break;
        case UDT_RCVSYN:
            write_opt<bool>(optval, optlen, m_bSynRecving);
            break;
        case UDT_CC:
            if (!m_bOpened) throw CUDTException(5, 5, 0);
            // The pointer is lent: the engine still owns the controller, and it is null as long as
            // none has been made.
            write_opt<CCC*>(optval, optlen, m_pCC.get());
            break;
        case UDT_FC:
            write_opt<int>(optval, optlen, m_iFlightFlagSize);
            break;
        case UDT_SNDBUF:
            // Turned back from whole packets, so the answer can be below what was set: 1,000,000
            // bytes at an MSS of 1500 read back as 679 * 1472 = 999,488.
            write_opt<int>(optval, optlen, bytes_of(m_iSndBufSize, m_iMSS - 28));
            break;
        case UDT_RCVBUF:
            write_opt<int>(optval, optlen, bytes_of(m_iRcvBufSize, m_iMSS - 28));
            break;
        case UDT_LINGER:
            write_opt<linger>(optval, optlen, m_Linger);
            break;
        case UDP_SNDBUF:
            write_opt<int>(optval, optlen, m_iUDPSndBufSize);
            break;
        case UDP_RCVBUF:
            write_opt<int>(optval, optlen, m_iUDPRcvBufSize);
            break;
        case UDT_RENDEZVOUS:
            write_opt<bool>(optval, optlen, m_bRendezvous);
            break;
        case UDT_SNDTIMEO:
            write_opt<int>(optval, optlen, m_iSndTimeOut);
            break;
        case UDT_RCVTIMEO:
            write_opt<int>(optval, optlen, m_iRcvTimeOut);
            break;
        case UDT_REUSEADDR:
            write_opt<bool>(optval, optlen, m_bReuseAddr);
            break;
        case UDT_MAXBW:
            write_opt<int64_t>(optval, optlen, m_llMaxBW);
            break;
        case UDT_STATE:
            write_opt<int>(optval, optlen, CUDTUnited::instance().getStatus(m_SocketID));
            break;
        // A set of bits: 1 for data to read, 4 for room to send, so 5 for both. A broken
        // connection reports 8 alone, even if data is still waiting.
        case UDT_EVENT: {
            int event = 0;
            if (m_bBroken) {
                event = 8;
            } else {
                if (getRcvDataSize() > 0) event |= 1;
                // Without the test for the buffers, getSndDataSize() would return 0 before they
                // exist and look like free room.
                if (m_bBuffersMade && getSndDataSize() < m_iSndBufSize) event |= 4;
            }
            write_opt<int>(optval, optlen, event);
            break;
        }
        case UDT_SNDDATA:
            write_opt<int>(optval, optlen, getSndDataSize());
            break;
        case UDT_RCVDATA:
            write_opt<int>(optval, optlen, getRcvDataSize());
            break;
        case UDT_USE_BBR:
            write_opt<bool>(optval, optlen, udt_use_bbr);
            break;
        default:
            throw CUDTException(5, 0, 0);
    }
}

bool CUDT::hasReadableData() {
    if (!m_bConnected || !m_bBuffersMade || m_pRcvBuffer->getRcvDataSize() <= 0) return false;
    // For type 1 any data will do. Other types need more than bytes in the buffer: the scan below
    // has to find a message, and it runs under m_RecvLock, which the cheaper tests above avoid
    // taking for nothing.
    if (m_iSockType == 1) return true;
    CGuard recvguard(m_RecvLock);
    int start = 0;
    int end = 0;
    bool passack = false;
    return m_pRcvBuffer->scanMsg(start, end, passack);
}

bool CUDT::hasSendRoom() const {
    // Both sides count packets: with a limit of 679 there is room at 678 and none at 679.
    return m_bConnected && m_bBuffersMade && m_pSndBuffer->getCurrBufSize() < m_iSndBufSize;
}

int CUDT::getRcvDataSize() const {
    // m_bBuffersMade is tested before the pointer is used, so asking before the buffers exist
    // gives 0.
    return m_bBuffersMade ? m_pRcvBuffer->getRcvDataSize() : 0;
}

int CUDT::getSndDataSize() const {
    return m_bBuffersMade ? m_pSndBuffer->getCurrBufSize() : 0;
}

bool CUDT::isOnRcvList() const {
    return m_pRNode && m_pRNode->m_bOnList;
}

// A null address means the connected peer. A tap takes the packet in place of the network; with
// neither a tap nor both a queue and an address, the packet is dropped without an error.
void CUDT::sendPkt(CPacket& packet, const vyx::vyx_sock_addr_t* to) {
    if (to == nullptr) to = m_pPeerAddr.get();
    if (m_PacketTap) {
        m_PacketTap(packet);
    } else if (m_pSndQueue && to) {
        m_pSndQueue->sendto(*to, packet);
    }
}

// Returns a copy made under the lock, so the caller can read it at leisure while another thread
// updates the handshake.
CHandShake CUDT::getConnReq() const {
    CGuard lock(m_HandshakeLock);
    return m_ConnReq;
}

UDTSOCKET CUDT::getResponseID() const {
    CGuard lock(m_HandshakeLock);
    return m_ConnRes.m_iID;
}

// Does nothing until the engine has a send queue, and the same holds for withdraw(), so both may
// be called early.
void CUDT::schedule(bool reschedule) {
    if (m_pSndQueue) m_pSndQueue->schedule().update(this, reschedule);
}

void CUDT::withdraw() {
    if (m_pSndQueue) m_pSndQueue->schedule().remove(this);
}

}  // namespace VYX_UDT
