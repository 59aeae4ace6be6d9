#include "vyxtp/session/vyxtp_socket.h"

#include <algorithm>
#include <utility>

#include "vyxtp/session/session_log.h"

namespace vyx {
namespace {

size_t total_size(std::span<const Piece> pieces) {
    size_t total = 0;
    for (const Piece& piece : pieces) total += piece.bytes.size();
    return total;
}

int make_room_to_receive(vyx_vyxtp_socket_t& wrapper) {
    Buffer& received = wrapper.received;
    if (!received.spare().empty()) return 0;
    if (received.size() >= wrapper.recv_limit) {
        return VYXTP_FAIL(wrapper, -1,
                          "vyx vyxtp socket recv, sock recv data size > recv buffer size, conn=%d",
                          wrapper.conn_id);
    }
    if (!received.reserve(std::min(2 * received.size(), wrapper.recv_limit))) {
        return VYXTP_FAIL(
            wrapper, -1,
            "reset max trunk size failed, realloc block recv buffer failed, conn=%d, max_trunk_size=%d",
            wrapper.conn_id, static_cast<int>(wrapper.recv_limit - kTrunkBufferSlack));
    }
    return 0;
}

int flush(vyx_vyxtp_socket_t& wrapper, SendBuffer& unsent, vyx_socket_t* socket) {
    const int result = unsent.flush(socket);
    if (result < 0) {
        VYXTP_ERROR(wrapper, "vyx vyxtp socket do send failed, call vyx_socket_send2 failed, conn=%d, ret=%d",
                    wrapper.conn_id, result);
    }
    return result;
}

}  // namespace

int vyx_vyxtp_socket_init(vyx_vyxtp_socket_t& wrapper, int conn_id, int kind, vyx_socket_t* socket) {
    wrapper.conn_id = conn_id;
    wrapper.kind = kind;
    wrapper.send_socket = socket;
    wrapper.recv_socket = socket;
    return wrapper.unsent.reserve(kSocketBufferSize) && wrapper.received.reserve(kSocketBufferSize) ? 0 : -1;
}

void vyx_vyxtp_socket_clear_socks(vyx_vyxtp_socket_t& wrapper) {
    wrapper.send_socket = nullptr;
    wrapper.recv_socket = nullptr;
    wrapper.new_socket = nullptr;
    wrapper.old_send_socket = nullptr;
}

void vyx_vyxtp_socket_set_recv_buf_size(vyx_vyxtp_socket_t& wrapper, size_t size) {
    wrapper.recv_limit = std::max(wrapper.recv_limit, size);
}

int vyx_vyxtp_socket_recv(vyx_vyxtp_socket_t& wrapper) {
    if (make_room_to_receive(wrapper) < 0) return -1;
    const int count = vyx_socket_recv(wrapper.recv_socket, wrapper.received.spare(), 0);
    if (count > 0) wrapper.received.commit(count);
    return count;
}

int _vyx_vyxtp_socket_do_send(vyx_vyxtp_socket_t& wrapper) {
    if (wrapper.old_send_socket) {
        const int result = flush(wrapper, wrapper.old_unsent, wrapper.old_send_socket);
        if (result <= 0) return result;
        wrapper.old_unsent = {};
        wrapper.old_send_socket = nullptr;
    }
    return flush(wrapper, wrapper.unsent, wrapper.send_socket);
}

int vyx_vyxtp_socket_send(vyx_vyxtp_socket_t& wrapper, std::span<const Piece> pieces, SendMode mode) {
    const int flushed = _vyx_vyxtp_socket_do_send(wrapper);
    if (flushed < 0) {
        return VYXTP_FAIL(
            wrapper, flushed,
            "vyx vyxtp socket send failed, call _vyx_vyxtp_socket_do_send() failed, conn=%d, ret=%d",
            wrapper.conn_id, flushed);
    }

    // Room comes first: once the socket has taken the start of a trunk, its rest must not be lost.
    const size_t total = total_size(pieces);
    if (!wrapper.unsent.reserve(total)) {
        return VYXTP_FAIL(wrapper, -1, "data_len > send_buf_size, set buf failed, conn=%d", wrapper.conn_id);
    }

    const int sent = flushed > 0 ? send_pieces(wrapper.send_socket, pieces) : 0;
    if (sent < 0) {
        return VYXTP_FAIL(wrapper, sent,
                          "vyx vyxtp socket send failed, call vyx_socket_send2 failed, conn=%d, ret=%d",
                          wrapper.conn_id, sent);
    }
    if (sent == 0 && mode == SendMode::kIfIdle) return 0;
    wrapper.unsent.append(pieces, sent);
    return static_cast<int>(total);
}

int vyx_vyxtp_socket_switch_send_sock(vyx_vyxtp_socket_t& wrapper) {
    if (!wrapper.new_socket || wrapper.old_send_socket) return -1;
    // With nothing left for it, the old socket needs no turn of its own.
    if (!wrapper.unsent.empty()) {
        SendBuffer fresh;
        if (!fresh.reserve(wrapper.unsent.capacity())) return -1;
        wrapper.old_unsent = std::exchange(wrapper.unsent, std::move(fresh));
        wrapper.old_send_socket = wrapper.send_socket;
    }
    wrapper.send_socket = wrapper.new_socket;
    VYXTP_DEBUG(wrapper, "P2P set send sock, send_sock=%d, conn=%d",
                vyx_vyxtp_socket_log_id(wrapper.send_socket), wrapper.conn_id);
    return 0;
}

int vyx_vyxtp_socket_switch_recv_sock(vyx_vyxtp_socket_t& wrapper) {
    if (!wrapper.new_socket) return -1;
    wrapper.recv_socket = wrapper.new_socket;
    wrapper.received.clear();
    ++wrapper.recv_moves;
    VYXTP_DEBUG(wrapper, "P2P set recv sock=%d, conn=%d", vyx_vyxtp_socket_log_id(wrapper.recv_socket),
                wrapper.conn_id);
    return 0;
}

void vyx_vyxtp_socket_end_switch(vyx_vyxtp_socket_t& wrapper) {
    wrapper.new_socket = nullptr;
}

int vyx_vyxtp_socket_log_id(const vyx_socket_t* socket) {
    return socket && socket->driver == kDriverUdt ? static_cast<int>(socket->handle) : -1;
}

}  // namespace vyx
