// The broadcast socket set: one UDP socket, broadcast on, and one TCP listener for every distinct local
// address, all on one local port and all served by one event service, so that what arrives on any
// interface reaches one handler. It rebuilds itself when the machine's addresses change.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "client/worker/local_addrs.h"
#include "kernel/bytes.h"
#include "kernel/thread.h"
#include "net/serv.h"
#include "net/socket.h"

namespace vyx {

struct vyx_broadcast_t;

// Called on the event service's thread, without the set's lock: `data` is one datagram, or the one
// message of a short TCP exchange (`tcp`), from `from`. It may tear the set down.
using vyx_broadcast_handler_t = void (*)(vyx_broadcast_t& set, ByteView data, const vyx_sock_addr_t& from,
                                         bool tcp);

// A datagram longer than this is dropped: no answer on the LAN comes near it.
constexpr size_t kBroadcastBufferSize = 1536;

struct vyx_broadcast_socket_t {
    vyx_sock_addr_t local;  // with port 0
    vyx_socket_ptr socket;
};

struct vyx_broadcast_t {
    vyx_serv_t* serv = nullptr;
    vyx_broadcast_handler_t handler = nullptr;
    uint16_t local_port = 0;
    std::string adapter_mac;             // empty: every adapter
    vyx_mutex_t lock;                    // all below; re-entrant
    std::vector<vyx_sock_addr_t> addrs;  // as last read, duplicates included, to see a change by
    std::vector<vyx_broadcast_socket_t> udp;
    std::vector<vyx_broadcast_socket_t> tcp;
};

// VYXC_ERR_INVALID_PARAM for a null serv or handler; else as vyx_broadcast_update_socks with force off.
// A MAC filter longer than 255 characters is cut.
int vyx_broadcast_init(vyx_broadcast_t& set, vyx_serv_t* serv, uint16_t local_port, const char* adapter_mac,
                       vyx_broadcast_handler_t handler);
// Closes every socket; no proc of the set touches it afterwards. Harmless on a set never started.
void vyx_broadcast_uninit(vyx_broadcast_t& set);

// Reads the local addresses, loopback included, and rebuilds the sockets when they changed or when
// `force`. Without any address the sockets stay as they are. 0, or VYXC_ERR_CREATE_SOCKET when a socket
// could not be made, bound or registered: the set is then empty until the next rebuild.
int vyx_broadcast_update_socks(vyx_broadcast_t& set, bool force);

// To 255.255.255.255 at `port`, through every IPv4 socket.
int vyx_broadcast_send_broadcast(vyx_broadcast_t& set, ByteView data, uint16_t port);
// Through every socket of `to`'s family. 0 when at least one sent it whole, else VYXC_ERR_SEND.
int vyx_broadcast_send_to(vyx_broadcast_t& set, ByteView data, const vyx_sock_addr_t& to);

// The socket counts, for tests and logs.
size_t vyx_broadcast_udp_count(vyx_broadcast_t& set);
size_t vyx_broadcast_tcp_count(vyx_broadcast_t& set);

}  // namespace vyx
