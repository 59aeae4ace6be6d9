// A session's view of its socket: bytes that arrived wait in one buffer until they make a whole trunk,
// and a trunk that is sent is taken whole or not at all. Only the driving thread uses it.
#pragma once

#include <span>

#include "kernel/buffer.h"
#include "net/socket.h"
#include "vyxtp/session/send_buffer.h"
#include "vyxtp/session/sizes.h"

namespace vyx {

constexpr size_t kSocketBufferSize = kMaxTrunkSize + kTrunkBufferSlack;

struct vyx_vyxtp_socket_t {
    int conn_id = 0;
    int kind = 0;
    vyx_socket_t* socket = nullptr;  // not owned
    SendBuffer unsent;
    Buffer received;                        // the reader consumes what it has parsed
    size_t recv_limit = kSocketBufferSize;  // how far `received` may grow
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

// Sends what waits. 1 when nothing is left, 0 when bytes remain, or an error.
int _vyx_vyxtp_socket_do_send(vyx_vyxtp_socket_t& wrapper);

// The pieces' total length when they were taken, 0 when they were not, or an error.
int vyx_vyxtp_socket_send(vyx_vyxtp_socket_t& wrapper, std::span<const Piece> pieces, SendMode mode);

}  // namespace vyx
