#include "vyxtp/session/path_switch.h"

#include "vyxtp/session/trunk_commands.h"

namespace vyx {
namespace {

// The offer becomes the wrapper's new socket. False when there is none.
bool begin(vyx_vyxtp_ctx_t& ctx) {
    PathSwitch& path = ctx.path_switch;
    if (path.begun) return true;
    Lock lock(path.lock);
    if (!path.offered) return false;
    ctx.wrapper.new_socket = path.offered;
    path.old_socket = ctx.wrapper.send_socket;
    path.begun = true;
    return true;
}

// The command and the move are one step: no trunk can go out on the old path behind the command.
int move_send_side(vyx_vyxtp_ctx_t& ctx) {
    VYXTP_DEBUG(ctx, "send switch conn cmd, conn=%d", ctx.conn_id);
    if (const int ec = send_switch_command(ctx); ec < 0) {
        return VYXTP_FAIL(ctx, ec, "switch to p2p conn failed, send trunk command failed, conn=%d",
                          ctx.conn_id);
    }
    if (vyx_vyxtp_socket_switch_send_sock(ctx.wrapper) != 0) {
        return VYXTP_FAIL(ctx, -1, "switch to p2p conn failed, switch send socket failed, conn=%d",
                          ctx.conn_id);
    }
    ctx.path_switch.sent_command = true;
    ctx.relay.frame_sends = false;
    return 0;
}

bool is_over(const vyx_vyxtp_ctx_t& ctx) {
    const PathSwitch& path = ctx.path_switch;
    return path.sent_command && path.received_command && !ctx.wrapper.old_send_socket &&
           !ctx.wrapper.new_socket;
}

}  // namespace

int vyx_vyxtp_switch_to_p2p(vyx_vyxtp_ctx_t& ctx, vyx_socket_t* socket, bool passive) {
    if (!socket) return VYXC_ERR_INVALID_PARAM;
    if (!ctx.connected()) return VYXC_ERR_NOT_READY;
    PathSwitch& path = ctx.path_switch;
    Lock lock(path.lock);
    if (path.offered) {
        return VYXTP_FAIL(ctx, -1, "switch to p2p conn failed, begin switch socket failed, conn=%d",
                          ctx.conn_id);
    }
    path.offered = socket;
    path.passive = passive;
    VYXTP_DEBUG(ctx, "P2P set new_net_sock, sock=%d, conn=%d", vyx_vyxtp_socket_log_id(socket), ctx.conn_id);
    return 0;
}

vyx_socket_t* vyx_vyxtp_take_old_socket(vyx_vyxtp_ctx_t& ctx) {
    PathSwitch& path = ctx.path_switch;
    if (!path.begun || !is_over(ctx)) return nullptr;
    vyx_socket_t* const old_socket = path.old_socket;
    path.old_socket = nullptr;
    path.begun = path.sent_command = path.received_command = false;
    Lock lock(path.lock);
    path.offered = nullptr;
    return old_socket;
}

int advance_path_switch(vyx_vyxtp_ctx_t& ctx) {
    const PathSwitch& path = ctx.path_switch;
    if (path.begun || !begin(ctx) || path.passive) return 0;
    return move_send_side(ctx);
}

int handle_switch_command(vyx_vyxtp_ctx_t& ctx) {
    PathSwitch& path = ctx.path_switch;
    vyx_socket_t* const from = ctx.wrapper.recv_socket;
    if (path.received_command || !begin(ctx) || vyx_vyxtp_socket_switch_recv_sock(ctx.wrapper) != 0) {
        return VYXTP_FAIL(ctx, -1, "switch to p2p conn failed, switch recv socket failed, conn=%d",
                          ctx.conn_id);
    }
    path.received_command = true;
    ctx.relay.framed_reads = false;
    if (ctx.owner.on_receive_moved(from, ctx.wrapper.recv_socket) != 0) {
        return VYXTP_FAIL(ctx, -1, "switch to p2p conn failed, bind new recv socket failed, conn=%d",
                          ctx.conn_id);
    }
    if (!path.sent_command) {
        if (const int ec = move_send_side(ctx); ec < 0) return ec;
    }
    vyx_vyxtp_socket_end_switch(ctx.wrapper);
    ctx.owner.on_p2p_switched();
    return 0;
}

}  // namespace vyx
