// The UDP socket of one multiplexer, through which every datagram of its port goes.
//
// Sending turns the header (and a control packet's payload words) to network order for the wire and
// leaves the packet as it was, so it can be sent again. Receiving recognises the protocol's datagrams by
// their prefix and hands every other datagram of fewer than 2048 bytes to udt_custom_data_hook: the kit
// shares the port with its own server traffic.
//
// Threads: one thread receives (the multiplexer's receive thread); any thread may send.
#pragma once

#include <array>
#include <cstdint>

#include "platform/address.h"
#include "platform/socket.h"
#include "udt/packet.h"

namespace VYX_UDT {

class CChannel {
public:
    // A foreign datagram of fewer bytes than this reaches the hook, whatever the packets' capacity.
    static constexpr int m_iMaxForeignSize = 2048;
    // The receive time-out: an idle receive thread gets back to its timers this often.
    static constexpr int m_iRcvTimeOutMs = 1;

    explicit CChannel(vyx::AddressFamily version = vyx::AddressFamily::kIpv4);
    CChannel(const CChannel&) = delete;
    CChannel& operator=(const CChannel&) = delete;
    // Closes the socket, adopted or not: the multiplexer destroys its channel only after its threads
    // have stopped using it.
    ~CChannel();

    // Opens a UDP socket bound to `addr`, or to the wildcard address and a port of the system's choice
    // when it is null. Throws CUDTException (1, 0) when no socket can be made, (1, 3) when it cannot be
    // bound or set up.
    void open(const vyx::vyx_sock_addr_t* addr = nullptr);
    // Adopts a socket that is already bound (the kit's trans port) and sets it up; throws (1, 3).
    void open(vyx::SocketHandle udpsock);
    // Closes the socket now; closing twice does nothing.
    void close();

    // Both are applied by open; the multiplexer sets them before.
    int getSndBufSize() const { return m_iSndBufSize; }
    int getRcvBufSize() const { return m_iRcvBufSize; }
    void setSndBufSize(int size) { m_iSndBufSize = size; }
    void setRcvBufSize(int size) { m_iRcvBufSize = size; }

    // The bound address; false when the system will not tell.
    bool getSockAddr(vyx::vyx_sock_addr_t& addr) const;
    vyx::SocketHandle getSocket() const { return m_iSocket; }
    vyx::AddressFamily getIPVersion() const { return m_iIPversion; }
    int getSockAddrSize() const { return m_iSockAddrSize; }

    // The bytes sent (payload + 28), or -1.
    int sendto(const vyx::vyx_sock_addr_t& addr, CPacket& packet);

    // Reads one datagram into `packet`, whose length on entry is its payload capacity, waiting for one
    // up to the receive time-out. Returns the payload length of a protocol datagram (negative for one of
    // fewer than 28 bytes), or -1 with the length -1 when nothing came, the receive failed, the datagram
    // was too long or it was foreign.
    int recvfrom(vyx::vyx_sock_addr_t& addr, CPacket& packet);

private:
    void setUDPSockOpt();
    enum class Received { kNothing, kDropped, kPacket };
    Received receive(vyx::vyx_sock_addr_t& addr, CPacket& packet, int capacity, int& length);
    void handOver(CPacket& packet, int capacity, int size, const vyx::vyx_sock_addr_t& addr) const;

    vyx::AddressFamily m_iIPversion;
    int m_iSockAddrSize;
    vyx::SocketHandle m_iSocket = vyx::kNoHandle;
    int m_iSndBufSize = 65536;
    int m_iRcvBufSize = 65536;
    // Where a datagram goes beyond the packet's capacity, so that a foreign one up to 2047 bytes arrives
    // whole even when the packets are small; a protocol datagram that reaches here is too long.
    std::array<uint8_t, m_iMaxForeignSize> m_Overflow;
};

}  // namespace VYX_UDT
