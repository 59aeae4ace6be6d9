#include "vyxtp/session/relay.h"

namespace vyx {
namespace {

constexpr PacketKind kRelayedTrunk = {PkgService::kP2p, 1, PkgMethod::kNone};

vyx_pkg_header_t header_for(PacketKind kind, uint32_t body_length) {
    return {kPkgVersion, kind.service_type, kind.type, kind.method, body_length};
}

// The length of the body, if the packet at the front of `bytes` is of that kind.
std::optional<uint32_t> body_length_if(PacketKind kind, ByteView bytes) {
    const auto header = vyxtp_read_pkg_header(bytes);
    if (!header || *header != header_for(kind, header->body_length)) return std::nullopt;
    return header->body_length;
}

void answer_push_message(vyx_vyxtp_ctx_t& ctx, const Vyxpmts__Adkp__PushMsgToSDKNtfy& notify, bool ours) {
    auto answer = make_message<Vyxpmts__Adkp__PushMsgToSDKResp>();
    VYX_SET(answer, msg_id, notify.msg_id);
    VYX_SET(answer, session_id, notify.session_id);
    VYX_SET(
        answer, resp_code,
        ours ? VYXPMTS__BASE__RESP_CODE__RC_SUCCESS : VYXPMTS__BASE__RESP_CODE__RC_ALLOCATE_SESSION_ERROR);

    Buffer packet;
    if (_vyxc_pack_mts_push_msg_to_sdk_resp(answer, packet) < 0) {
        VYXTP_ERROR(ctx, "tcp write mts push msg resp failed");
        return;
    }
    const Piece pieces[] = {{packet}};
    if (vyx_vyxtp_socket_send(ctx.wrapper, pieces, SendMode::kForced) < 0) {
        VYXTP_ERROR(ctx, "tcp send mts push msg resp failed");
    }
}

void handle_push_message(vyx_vyxtp_ctx_t& ctx, ByteView packet) {
    VYXTP_DEBUG(ctx, "tcp receive push msg from mts=%s, over relay conn duration limited",
                ctx.relay.host.data());
    const auto notify = _vyxc_unpack_mts_push_msg_to_sdk_ntfy(packet);
    if (!notify) {
        VYXTP_DEBUG(ctx, "received push msg from mts, but parse failed");
        return;
    }
    const bool ours = notify->session_id == ctx.relay.session;
    if (ours) ctx.owner.set_relay_over_duration();
    // A session that sends on a direct path already would put the answer among its trunks.
    if (ctx.relay.frame_sends) answer_push_message(ctx, *notify, ours);
}

}  // namespace

void vyx_vyxtp_set_relay_framing(vyx_vyxtp_ctx_t& ctx, uint32_t relay_session, std::string_view relay_host) {
    ctx.relay = {.frame_sends = true, .framed_reads = true, .session = relay_session};
    relay_host.copy(ctx.relay.host.data(), ctx.relay.host.size() - 1);
}

RelayPrefix relay_prefix(uint32_t relay_session, size_t trunk_size) {
    RelayPrefix prefix;
    const auto body_length = static_cast<uint32_t>(sizeof relay_session + trunk_size);
    vyxtp_write_pkg_header(std::span(prefix).first<kPkgHeaderSize>(), header_for(kRelayedTrunk, body_length));
    write_big_endian(std::span(prefix).subspan<kPkgHeaderSize>(), relay_session);
    return prefix;
}

bool is_relayed_trunk(ByteView bytes) {
    return body_length_if(kRelayedTrunk, bytes).has_value();
}

int read_relay_message(vyx_vyxtp_ctx_t& ctx, ByteView bytes) {
    const auto body_length = body_length_if(kMtsPushMsgNtfy, bytes);
    if (!body_length) {
        return VYXTP_FAIL(
            ctx, -1,
            "vyx vyxtp read data, unknown msg, conn=%d, data[0]=%x, data[1]=%x, data[2]=%x, data[3]=%x",
            ctx.conn_id, bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    if (*body_length > bytes.size() - kPkgHeaderSize) {
        VYXTP_DEBUG(
            ctx,
            "vyx vyxtp read data, not a complete msg, conn=%d, data_size=%d, header+header.body_length=%d",
            ctx.conn_id, length_of(bytes), static_cast<int>(kPkgHeaderSize + *body_length));
        return 0;
    }
    const ByteView packet = bytes.first(kPkgHeaderSize + *body_length);
    handle_push_message(ctx, packet);
    return length_of(packet);
}

}  // namespace vyx
