/*
 * Moves packets between a UDP socket and CPacket objects, gathering the pieces of a packet on
 * sending and scattering a datagram over them on receiving. recvfrom() wraps receive(), which
 * sorts the outcome into nothing, dropped or packet and passes datagrams without the protocol's
 * prefix to handOver() for the hook. The socket is non-blocking: both directions try first, wait
 * at most m_iRcvTimeOutMs, and try once more. An open() has to come first, and the buffer sizes
 * before that, as setUDPSockOpt() applies them there.
 */
#include "udt/channel.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/error.h"
#include "udt/exception.h"
#include "udt/hooks.h"
#include "udt/ip_address.h"

namespace VYX_UDT {
namespace {

// 0x01020304 becomes 0x04030201, and a second pass gives the first value back, which is why
// to_host() can share the code of to_network().
uint32_t swap_order(uint32_t word) {
    return (word >> 24) | (word >> 8 & 0xFF00) | (word << 8 & 0xFF0000) | (word << 24);
}

constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

uint32_t to_network(uint32_t word) {
    return kLittleEndianHost ? swap_order(word) : word;
}

uint32_t to_host(uint32_t word) {
    return to_network(word);
}

// A control packet's payload words, turned in place; doing it twice restores them.
void turn_ctrl_words(CPacket& packet) {
    if (packet.getFlag() == 0) return;
    const int words = packet.getCtrlWordCount();
    for (int i = 0; i < words; ++i) packet.setCtrlWord(i, to_network(packet.getCtrlWord(i)));
}

bool has_prefix(const CPacket& packet) {
    const auto& prefix = packet.m_Prefix;
    return prefix[0] == 0x01 && (prefix[1] == CPacket::m_iUntagged || prefix[1] == CPacket::m_iTagged) &&
           prefix[2] == 0x02 && prefix[3] == 0xFF;
}

}  // namespace

CChannel::CChannel(vyx::AddressFamily version)
    : m_iIPversion(version), m_iSockAddrSize(sockaddr_size(version)) {}

CChannel::~CChannel() {
    close();
}

void CChannel::open(const vyx::vyx_sock_addr_t* addr) {
    close();
    const vyx::SocketHandle socket = vyx::platform::socket_open(m_iIPversion, vyx::SocketType::kDatagram, 0);
    if (socket == vyx::kNoHandle) throw CUDTException(1, 0, vyx::platform::last_error());
    vyx::vyx_sock_addr_t local;
    local.family = m_iIPversion;  // the wildcard address, and a port of the system's choice
    if (addr) local = *addr;
    if (vyx::platform::socket_bind(socket, local) != 0) {
        // Read before the close, which may overwrite the system's last error. The handle is not in
        // m_iSocket yet, so neither close() nor the destructor would release it.
        const int error = vyx::platform::last_error();
        vyx::platform::socket_close(socket);
        throw CUDTException(1, 3, error);
    }
    m_iSocket = socket;
    setUDPSockOpt();
}

// The channel owns the adopted handle from here on, even if the set-up throws: close() or the
// destructor closes it.
void CChannel::open(vyx::SocketHandle udpsock) {
    close();
    m_iSocket = udpsock;
    setUDPSockOpt();
}

void CChannel::close() {
    if (m_iSocket != vyx::kNoHandle) vyx::platform::socket_close(m_iSocket);
    m_iSocket = vyx::kNoHandle;
}

void CChannel::setUDPSockOpt() {
    using vyx::platform::SocketOption;
    // The receive time-out needs no option: recvfrom waits for that long itself, which leaves an adopted
    // socket as its other users expect it, non-blocking.
    if (vyx::platform::socket_set_option(m_iSocket, SocketOption::kReceiveBuffer, m_iRcvBufSize) != 0 ||
        vyx::platform::socket_set_option(m_iSocket, SocketOption::kSendBuffer, m_iSndBufSize) != 0 ||
        vyx::platform::socket_set_nonblocking(m_iSocket, true) != 0) {
        throw CUDTException(1, 3, vyx::platform::last_error());
    }
}

bool CChannel::getSockAddr(vyx::vyx_sock_addr_t& addr) const {
    return vyx::platform::socket_local_address(m_iSocket, addr) == 0;
}

int CChannel::sendto(const vyx::vyx_sock_addr_t& addr, CPacket& packet) {
    std::array<uint32_t, 4> header;
    for (size_t i = 0; i < header.size(); ++i) header[i] = to_network(packet.m_nHeader[i]);
    turn_ctrl_words(packet);
    const std::span<const uint8_t> pieces[] = {
        packet.m_Prefix,
        packet.m_Tag,
        {reinterpret_cast<const uint8_t*>(header.data()), sizeof header},
        packet.payload()};

    // One try, one wait, one more: a full send buffer empties within moments, and a packet that still
    // does not fit is left to the protocol's timers.
    int sent = vyx::platform::socket_send(m_iSocket, pieces, &addr);
    // 0 stands for a socket that cannot take the datagram just now; a negative result is a failure
    // and is not tried again.
    if (sent == 0) {
        vyx::platform::SocketSet readable, writable;
        writable.add(m_iSocket);
        if (vyx::platform::socket_wait(readable, writable, m_iRcvTimeOutMs) == 0 && writable.size() > 0) {
            sent = vyx::platform::socket_send(m_iSocket, pieces, &addr);
        }
    }
    // Runs after a failed send too, so that the caller can pass the same packet again. Until here
    // the control words are in network order, so no other thread may use the packet during the
    // call.
    turn_ctrl_words(packet);
    return sent > 0 ? sent : -1;
}

int CChannel::recvfrom(vyx::vyx_sock_addr_t& addr, CPacket& packet) {
    // The length is input here and output below. A failed read leaves -1 in it, so the caller has
    // to set the capacity again before the next call; a negative one counts as 0.
    const int capacity = std::max(packet.getLength(), 0);
    int length = -1;
    Received result = receive(addr, packet, capacity, length);
    if (result == Received::kNothing) {
        vyx::platform::SocketSet readable, writable;
        readable.add(m_iSocket);
        if (vyx::platform::socket_wait(readable, writable, m_iRcvTimeOutMs) == 0 && readable.size() > 0) {
            result = receive(addr, packet, capacity, length);
        }
    }
    if (result != Received::kPacket) length = -1;
    packet.setLength(length);
    return length;
}

CChannel::Received CChannel::receive(vyx::vyx_sock_addr_t& addr, CPacket& packet, int capacity, int& length) {
    // The pieces follow the order on the wire, and handOver() lists the same ones in the same
    // order to put a foreign datagram together again.
    const std::span<uint8_t> pieces[] = {packet.m_Prefix,
                                         packet.m_Tag,
                                         packet.headerBytes(),
                                         {packet.m_pcData, static_cast<size_t>(capacity)},
                                         m_Overflow};
    const int received = vyx::platform::socket_receive_pieces(m_iSocket, pieces, &addr);
    if (received == 0) return Received::kNothing;  // an empty datagram is as good as none
    if (received < 0) return Received::kDropped;

    // Fewer than 4 bytes cannot hold the prefix, whatever an earlier datagram left in its place.
    if (received < 4 || !has_prefix(packet)) {
        handOver(packet, capacity, received, addr);
        return Received::kDropped;
    }
    // Tested after the prefix, so that a foreign datagram larger than the packet can still reach
    // the hook.
    if (received > CPacket::m_iPktHdrSize + capacity) return Received::kDropped;  // longer than the packet

    length = received - CPacket::m_iPktHdrSize;
    if (length < 0) return Received::kPacket;  // a runt, which the receive queue ignores
    // The header is turned and the length set first, because turn_ctrl_words() asks the packet for
    // its flag and its word count.
    for (uint32_t& word : packet.m_nHeader) word = to_host(word);
    packet.setLength(length);
    turn_ctrl_words(packet);
    return Received::kPacket;
}

void CChannel::handOver(CPacket& packet, int capacity, int size, const vyx::vyx_sock_addr_t& addr) const {
    // Loaded once, so that the pointer tested is also the pointer called, even if another thread
    // changes the hook meanwhile.
    const udt_custom_data_hook_t hook = udt_custom_data_hook.load(std::memory_order_acquire);
    if (!hook || size >= m_iMaxForeignSize) return;

    std::array<uint8_t, m_iMaxForeignSize> datagram;
    const std::span<const uint8_t> pieces[] = {packet.m_Prefix,
                                               packet.m_Tag,
                                               packet.headerBytes(),
                                               {packet.m_pcData, static_cast<size_t>(capacity)},
                                               m_Overflow};
    // With a capacity of 1000, a foreign datagram of 1500 bytes is gathered from the 28 bytes
    // before the payload, 1000 of payload and 472 from m_Overflow. Once the size is reached, the
    // remaining pieces add 0 bytes.
    size_t gathered = 0;
    for (const auto piece : pieces) {
        const size_t take = std::min(piece.size(), static_cast<size_t>(size) - gathered);
        if (take > 0) std::memcpy(datagram.data() + gathered, piece.data(), take);
        gathered += take;
    }
    hook(m_iSocket, datagram.data(), size, addr, m_iSockAddrSize);
}

}  // namespace VYX_UDT
