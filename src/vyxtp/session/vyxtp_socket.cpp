#include "vyxtp/session/vyxtp_socket.h"

#include <algorithm>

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

}  // namespace

int vyx_vyxtp_socket_init(vyx_vyxtp_socket_t& wrapper, int conn_id, int kind, vyx_socket_t* socket) {
    wrapper.conn_id = conn_id;
    wrapper.kind = kind;
    wrapper.socket = socket;
    return wrapper.unsent.reserve(kSocketBufferSize) && wrapper.received.reserve(kSocketBufferSize) ? 0 : -1;
}

void vyx_vyxtp_socket_clear_socks(vyx_vyxtp_socket_t& wrapper) {
    wrapper.socket = nullptr;
}

void vyx_vyxtp_socket_set_recv_buf_size(vyx_vyxtp_socket_t& wrapper, size_t size) {
    wrapper.recv_limit = std::max(wrapper.recv_limit, size);
}

int vyx_vyxtp_socket_recv(vyx_vyxtp_socket_t& wrapper) {
    if (make_room_to_receive(wrapper) < 0) return -1;
    const int count = vyx_socket_recv(wrapper.socket, wrapper.received.spare(), 0);
    if (count > 0) wrapper.received.commit(count);
    return count;
}

int _vyx_vyxtp_socket_do_send(vyx_vyxtp_socket_t& wrapper) {
    const int result = wrapper.unsent.flush(wrapper.socket);
    if (result < 0) {
        VYXTP_ERROR(wrapper, "vyx vyxtp socket do send failed, call vyx_socket_send2 failed, conn=%d, ret=%d",
                    wrapper.conn_id, result);
    }
    return result;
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

    const int sent = flushed > 0 ? send_pieces(wrapper.socket, pieces) : 0;
    if (sent < 0) {
        return VYXTP_FAIL(wrapper, sent,
                          "vyx vyxtp socket send failed, call vyx_socket_send2 failed, conn=%d, ret=%d",
                          wrapper.conn_id, sent);
    }
    if (sent == 0 && mode == SendMode::kIfIdle) return 0;
    wrapper.unsent.append(pieces, sent);
    return static_cast<int>(total);
}

}  // namespace vyx
