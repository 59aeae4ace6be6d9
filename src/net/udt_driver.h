// Driver 1: reliable-UDP sockets, over the library's API, so that the layers above use them exactly as
// they use TCP sockets.
#pragma once

#include <atomic>

#include "net/socket.h"

namespace vyx {

// Applied as UDT_MSS to every socket the driver makes, when above 0.
extern std::atomic<int> udt_mss;

void vyx_udt_fill_socket_ops(vyx_socket_ops_t& ops);

// Packets still held in the send buffer, and packets waiting to be read; -1 for a socket of another
// driver or on failure.
int vyx_udt_get_send_pending(const vyx_socket_t* socket);
int vyx_udt_get_recv_pending(const vyx_socket_t* socket);

// How long a close waits at most for unsent data to go. -1 also for a socket of another driver.
int vyx_udt_set_linger(vyx_socket_t* socket, int seconds);

// Puts the socket onto a UDP socket of the system, whose port it then shares with others. After its
// buffer sizes are set: a socket that has its UDP socket takes no other sizes. 0, or -1 also for a
// socket of another driver.
int vyx_udt_bind_udp(vyx_socket_t* socket, SocketHandle udp);

// Starts a non-blocking connect whose packets carry `tag`, by which a relay on the way tells its
// sessions apart. 0, or -1 also for a socket of another driver.
int vyx_udt_connect_with_tag(vyx_socket_t* socket, const vyx_sock_addr_t& address, uint32_t tag);

}  // namespace vyx
