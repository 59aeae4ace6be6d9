// A session's view of its socket: bytes that arrived wait in one buffer until they make a whole trunk,
// and a trunk that is sent is taken whole or not at all. Only the driving thread uses it.
//
// A move onto another path changes the two directions one at a time. The new socket is set aside first;
// the receive side moves when the peer's last trunk on the old path has been read, the send side when
// ours has been sent. Bytes that the old socket has not taken yet still go to it, and before any byte
// goes to the new one.
#pragma once

#include <span>

#include "kernel/buffer.h"
#include "net/socket.h"
#include "vyxtp/session/send_buffer.h"
#include "vyxtp/session/sizes.h"

namespace vyx {

constexpr size_t kSocketBufferSize = kMaxTrunkSize + kTrunkBufferSlack;

// The sockets are not owned: whoever made the session closes them.
struct vyx_vyxtp_socket_t {
    int conn_id = 0;
    int kind = 0;

    vyx_socket_t* send_socket = nullptr;
    SendBuffer unsent;

    vyx_socket_t* recv_socket = nullptr;
    Buffer received;                        // the reader consumes what it has parsed
    size_t recv_limit = kSocketBufferSize;  // how far `received` may grow
    uint32_t recv_moves = 0;                // so that a reader sees the receive side move under it

    vyx_socket_t* new_socket = nullptr;       // set aside for a switch of paths
    vyx_socket_t* old_send_socket = nullptr;  // until what it has not taken is out
    SendBuffer old_unsent;
};

// A forced trunk is taken even when the socket is busy, and goes behind whatever waits.
enum class SendMode { kIfIdle, kForced };

// 0, or -1 without memory.
int vyx_vyxtp_socket_init(vyx_vyxtp_socket_t& wrapper, int conn_id, int kind, vyx_socket_t* socket);
void vyx_vyxtp_socket_clear_socks(vyx_vyxtp_socket_t& wrapper);

// Lets the receive buffer grow up to `size` as bytes arrive; it never shrinks. Nothing moves here, so
// the reader may call this while it is parsing.
void vyx_vyxtp_socket_set_recv_buf_size(vyx_vyxtp_socket_t& wrapper, size_t size);

// Receives once, without waiting. The bytes added to `received`, or -1, also when it is full.
int vyx_vyxtp_socket_recv(vyx_vyxtp_socket_t& wrapper);

// Sends what waits, for the old socket first. 1 when nothing is left, 0 when bytes remain, or an error.
int _vyx_vyxtp_socket_do_send(vyx_vyxtp_socket_t& wrapper);

// The pieces' total length when they were taken, 0 when they were not, or an error.
int vyx_vyxtp_socket_send(vyx_vyxtp_socket_t& wrapper, std::span<const Piece> pieces, SendMode mode);

// ---- A switch of paths. Each is 0, or -1 when the switch is not where the step needs it. ----

// Sends from now on to the new socket. What the old one has not taken stays for it.
int vyx_vyxtp_socket_switch_send_sock(vyx_vyxtp_socket_t& wrapper);
// Receives from now on from the new socket. Bytes of the old one that were not parsed are dropped.
int vyx_vyxtp_socket_switch_recv_sock(vyx_vyxtp_socket_t& wrapper);
// Forgets the new socket as such; it stays in the slots that it fills now.
void vyx_vyxtp_socket_end_switch(vyx_vyxtp_socket_t& wrapper);

// For the log: the reliable-UDP library's id of the socket, or -1.
int vyx_vyxtp_socket_log_id(const vyx_socket_t* socket);

}  // namespace vyx
