#include "vyxtp/session/system_commands.h"

#include <algorithm>

#include "vyxtp/session/login.h"
#include "vyxtp/session/traversal.h"
#include "vyxtp/session/trunk.h"
#include "wire/pack.h"

namespace vyx {
namespace {

// The login is what agrees on the key, so it cannot use it; nor can a new path's introduction, whose
// session has no login.
Privacy privacy_of(const Command& command) {
    return command.number == kCmdConnect || command.number == kCmdGetPubKey ||
                   command.number == kCmdP2pConnect
               ? Privacy::kClear
               : Privacy::kEncrypted;
}

bool system_stream_is_mid_message(vyx_vyxtp_ctx_t& ctx) {
    Lock lock(ctx.stream_lock);
    return ctx.send_queue.is_mid_message(kSystemStream);
}

// The whole message as one forced trunk.
int _vyx_vyxtp_send_message_now(vyx_vyxtp_ctx_t& ctx, ByteView body, Privacy privacy) {
    // The peer would take this trunk for the next part of that message.
    if (system_stream_is_mid_message(ctx)) return VYXC_ERR_NOT_READY;

    MessageHeaderArea area;
    const ByteView header = write_message_header(kServiceCmd, body.size(), area);
    return std::min(0, _vyx_vyxtp_send_trunk(ctx, kSystemStream, SendMode::kForced, header, {body}, privacy));
}

// Always fails, so that the pass ends the session.
int handle_disconnect(vyx_vyxtp_ctx_t& ctx, ByteView data) {
    if (!ctx.connected()) {
        return VYXTP_FAIL(ctx, -1, "proc disconnect req msg failed, vyxtp status error, conn=%d, status=%d",
                          ctx.conn_id, ctx.state_number());
    }
    VYXTP_DEBUG(ctx, "recved disconnect req, conn=%d", ctx.conn_id);
    const auto param = unpack<VyxVyxtpDisConnectParam>(data);
    if (!param)
        return VYXTP_FAIL(ctx, -1, "proc disconnect param failed, conn=%d, len=%d", ctx.conn_id,
                          length_of(data));
    ctx.state = SessionState::kIdle;
    ctx.owner.on_peer_disconnect(param->disconn_ec == VYXC_ERR_RELAY_DURATION ? VYXC_ERR_RELAY_DURATION : 0);
    return -1;
}

int handle_notify(vyx_vyxtp_ctx_t& ctx, const Command& notify) {
    if (notify.number == kCmdDisconnect) return handle_disconnect(ctx, notify.data);
    VYXTP_WARNING(ctx, "unknown sys command type, conn=%d, cmd=%d", ctx.conn_id, notify.number);
    return 0;
}

int handle_rpc(vyx_vyxtp_ctx_t& ctx, const Command& command) {
    const bool is_request = command.kind == Command::Kind::kRequest;
    switch (command.number) {
        case kCmdConnect:
            return is_request ? handle_connect_request(ctx, command) : handle_connect_response(ctx, command);
        case kCmdGetPubKey:
            return is_request ? handle_pub_key_request(ctx, command) : handle_pub_key_response(ctx, command);
        case kCmdNatTraversal:
            return is_request ? handle_nat_traversal_request(ctx, command)
                              : handle_nat_traversal_response(ctx, command);
        case kCmdP2pConnect:
            return is_request ? handle_p2p_connect_request(ctx, command)
                              : handle_p2p_connect_response(ctx, command);
        case kCmdCloseStream:
            // The command stream is never closed; it lasts as long as the session.
            if (is_request) {
                VYXTP_WARNING(ctx, "ignore close stream request, conn=%d, stream=%d", ctx.conn_id,
                              kSystemStream);
            } else {
                VYXTP_WARNING(ctx, "ignore close stream result, conn=%d, stream=%d", ctx.conn_id,
                              kSystemStream);
            }
            return 0;
        default:
            VYXTP_WARNING(ctx, "unknown sys rpc request command type, conn=%d, cmd=%d", ctx.conn_id,
                          command.number);
            return 0;
    }
}

}  // namespace

int send_system_command(vyx_vyxtp_ctx_t& ctx, const Command& command) {
    Buffer body;
    if (!pack_command(command, body)) {
        return VYXTP_FAIL(ctx, -1, "send vyxtp command failed, write cmd header failed, conn=%d",
                          ctx.conn_id);
    }
    return _vyx_vyxtp_send_message_now(ctx, body, privacy_of(command));
}

int handle_system_command(vyx_vyxtp_ctx_t& ctx, const Command& command) {
    if (command.kind == Command::Kind::kUnknown) {
        VYXTP_WARNING(ctx, "unknown sys command message type, conn=%d, cmd=%d", ctx.conn_id, command.number);
        return 0;
    }
    if (command.kind == Command::Kind::kNotify) return handle_notify(ctx, command);

    const int result = handle_rpc(ctx, command);
    if (result < 0 && command.kind == Command::Kind::kRequest) {
        VYXTP_ERROR(ctx, "proc sys rpc request failed, conn=%d, cmd=%d, ret=%d", ctx.conn_id, command.number,
                    result);
    } else if (result < 0) {
        VYXTP_ERROR(ctx, "proc sys rpc response failed, conn=%d, cmd=%d, ret=%d", ctx.conn_id, command.number,
                    result);
    }
    return result;
}

int send_disconnect(vyx_vyxtp_ctx_t& ctx, int last_error) {
    auto param = make_message<VyxVyxtpDisConnectParam>();
    VYX_SET(param, disconn_ec, last_error);
    Buffer packed;
    if (vyxtp_pack_dis_connect_param(param, packed) < 0) {
        return VYXTP_FAIL(ctx, -1, "write disconnect param failed, conn_id = %d", ctx.conn_id);
    }
    VYXTP_DEBUG(ctx, "send disconnect cmd, conn=%d", ctx.conn_id);
    return send_system_command(ctx, Command::notify(kCmdDisconnect, packed));
}

}  // namespace vyx
