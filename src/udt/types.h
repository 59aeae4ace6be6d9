// The library's public vocabulary: socket ids, socket states, option numbers and the socket-id set of
// a select.
#pragma once

#include <cstdint>
#include <set>

namespace VYX_UDT {

using UDTSOCKET = int32_t;
constexpr UDTSOCKET INVALID_UDTSOCK = -1;
constexpr int UDT_ERROR = -1;

enum UDTSTATUS : int32_t {
    INIT = 1,
    OPENED = 2,
    LISTENING = 3,
    CONNECTING = 4,
    CONNECTED = 5,
    BROKEN = 6,
    CLOSING = 7,
    CLOSED = 8,
    NONEXIST = 9,
};

// The numbers are those the API has always taken.
enum UDTOpt : int32_t {
    UDT_MSS = 0,          // int: maximum segment size, bytes
    UDT_SNDSYN = 1,       // bool: blocking send
    UDT_RCVSYN = 2,       // bool: blocking receive
    UDT_CC = 3,           // CCCVirtualFactory*: congestion control
    UDT_FC = 4,           // int: flight flag size, packets
    UDT_SNDBUF = 5,       // int: send buffer, bytes
    UDT_RCVBUF = 6,       // int: receive buffer, bytes
    UDT_LINGER = 7,       // linger
    UDP_SNDBUF = 8,       // int: the UDP socket's send buffer, bytes
    UDP_RCVBUF = 9,       // int: the UDP socket's receive buffer, bytes
    UDT_MAXMSG = 10,      // not supported
    UDT_MSGTTL = 11,      // not supported
    UDT_RENDEZVOUS = 12,  // bool
    UDT_SNDTIMEO = 13,    // int: ms, -1 for ever
    UDT_RCVTIMEO = 14,    // int: ms, -1 for ever
    UDT_REUSEADDR = 15,   // bool: share the port with other sockets
    UDT_MAXBW = 16,       // int64: bytes per second, -1 for no limit
    UDT_STATE = 17,       // int, read only: UDTSTATUS
    UDT_EVENT = 18,       // int, read only: 1 readable, 4 writable, 8 broken
    UDT_SNDDATA = 19,     // int, read only: packets held in the send buffer
    UDT_RCVDATA = 20,     // int, read only: packets that can be read
    UDT_USE_BBR = 21,     // bool: offer BBR in every later handshake of the process
};

// The UDT_LINGER value, as the API passes it.
struct linger {
    uint16_t l_onoff;
    uint16_t l_linger;  // seconds
};

// One piece of a gathering send.
struct udt_iovec {
    const void* iov_base;
    int iov_len;
};

using ud_set = std::set<UDTSOCKET>;

}  // namespace VYX_UDT
