// The accepting side of the login.
#include <array>

#include "kernel/error.h"
#include "vyxtp/session/base64.h"
#include "vyxtp/session/login.h"
#include "vyxtp/session/system_commands.h"
#include "wire/pack.h"

namespace vyx {
namespace {

// Bounds the session key both as it arrives, one block of RSA-2048, and once it is decrypted.
constexpr size_t kMaxSessionKeySize = 256;

constexpr uint32_t kNoPort = static_cast<uint32_t>(-1);

bool encryption_agrees(const vyx_vyxtp_ctx_t& ctx, const VyxVyxtpRpcConnectParam& param) {
    return is_known_encrypt_type(ctx.encrypt_type) &&
           param.encrypt_type == static_cast<uint32_t>(ctx.encrypt_type) &&
           param.aes_key.len <= kMaxSessionKeySize;
}

bool decrypt(const vyx_vyxtp_ctx_t& ctx, ByteView ciphertext, size_t capacity, Secret& out) {
    if (!out.reset(capacity)) return false;
    const auto clear = run_cipher(ctx.cipher.decrypt, VYXC_CRYPT_RSA, ctx.login.private_key.bytes(),
                                  ciphertext, out.bytes());
    out.truncate(clear ? clear->size() : 0);
    return clear.has_value();
}

// The text gets a terminator of our own, whether or not the peer encrypted one.
bool decrypt_text(const vyx_vyxtp_ctx_t& ctx, const char* base64, Secret& text) {
    std::array<uint8_t, kLoginFieldSize> ciphertext;
    const int length = vyx_base64_decode(base64, ciphertext);
    Secret clear;
    return length >= 0 && decrypt(ctx, std::span(ciphertext).first(length), kLoginFieldSize, clear) &&
           text.assign_text(as_text(clear.bytes()));
}

// The code to answer with; nothing when the request cannot be decrypted, and gets no answer.
std::optional<int> judge_login(vyx_vyxtp_ctx_t& ctx, const VyxVyxtpRpcConnectParam& param) {
    if (!encryption_agrees(ctx, param)) return VYXC_ERR_ENCRYPT_TYPE;
    if (!ctx.encrypted()) return ctx.owner.verify_user(param.user, param.pwd);

    Secret user;
    Secret password;
    Secret& session_key = ctx.cipher.key;
    if (!decrypt_text(ctx, param.user, user) || !decrypt_text(ctx, param.pwd, password) ||
        !decrypt(ctx, view_of(param.aes_key), kMaxSessionKeySize, session_key) || session_key.empty()) {
        return std::nullopt;
    }
    return ctx.owner.verify_user(user.text(), password.text());
}

VyxVyxtpDevInfo message_of(const vyxc_dev_info_t& device) {
    auto info = make_message<VyxVyxtpDevInfo>();
    info.uoid_eid = text_field(device.eid);
    info.name = text_field(device.name);
    info.props = text_field(device.property);
    VYX_SET(info, dev_type, device.dev_type);
    VYX_SET(info, dev_sub_type, device.dev_sub_type);
    VYX_SET(info, channel_num, device.channel_num);
    VYX_SET(info, sub_stream_num, device.sub_stream_num);
    return info;
}

int pack_connect_result(vyx_vyxtp_ctx_t& ctx, Buffer& out) {
    auto result = make_message<VyxVyxtpRpcConnectRespResult>();

    // Behind a relay, the address that we see is the relay's.
    std::string peer_host;
    if (!ctx.relayed) {
        vyx_sock_addr_t peer;
        vyx_socket_getpeername(ctx.wrapper.recv_socket, peer);
        peer_host = platform::host_text(peer);
        result.p2p_peer_host = text_field(peer_host.c_str());
        VYX_SET(result, p2p_peer_port, peer.family == AddressFamily::kNone ? kNoPort : peer.port);
    }

    vyxc_dev_info_t device{};
    VyxVyxtpDevInfo info;
    if (ctx.owner.describe_device(device)) {
        info = message_of(device);
        result.dev_info = &info;
    }
    return vyxtp_pack_rpc_connect_resp_result(result, out);
}

int send_connect_response(vyx_vyxtp_ctx_t& ctx, int ec) {
    Buffer packed;
    if (pack_connect_result(ctx, packed) < 0) return VYXTP_FAIL(ctx, -1, "write connect resp result failed");
    VYXTP_DEBUG(ctx, "send connect result cmd, conn=%d, ec=%d, em=%s", ctx.conn_id, ec, result_text(ec));
    return send_system_command(ctx, Command::response(kCmdConnect, packed, ec));
}

}  // namespace

int vyx_vyxtp_accept(vyx_vyxtp_ctx_t& ctx) {
    ctx.accepting_side = true;
    ctx.state = SessionState::kAccepting;
    VYXTP_DEBUG(ctx, "start accept connection, conn=%d", ctx.conn_id);
    return 0;
}

int handle_pub_key_request(vyx_vyxtp_ctx_t& ctx, const Command& request) {
    if (ctx.state != SessionState::kAccepting) {
        return VYXTP_FAIL(ctx, -1, "proc get pub key req msg failed, vyxtp status error, conn=%d, status=%d",
                          ctx.conn_id, ctx.state_number());
    }
    if (!unpack<VyxVyxtpRpcGetPubKeyParam>(request.data)) {
        return VYXTP_FAIL(ctx, -1, "proc get pub key req msg failed, parse args error, conn=%d, len=%d",
                          ctx.conn_id, length_of(request.data));
    }
    VYXTP_DEBUG(ctx, "recved get pub key req, conn=%d", ctx.conn_id);
    VYXTP_DEBUG(ctx, "send get pub key result, conn=%d", ctx.conn_id);

    auto result = make_message<VyxVyxtpRpcGetPubKeyRespResult>();
    VYX_SET(result, pub_key, ctx.login.public_key);
    Buffer packed;
    if (vyxtp_pack_rpc_get_pub_key_resp_result(result, packed) < 0) {
        return VYXTP_FAIL(ctx, -1, "write get pub key resp result failed");
    }
    VYXTP_DEBUG(ctx, "send get pub key result cmd, conn=%d, len=%d", ctx.conn_id, length_of(packed));
    return send_system_command(ctx, Command::response(kCmdGetPubKey, packed));
}

int handle_connect_request(vyx_vyxtp_ctx_t& ctx, const Command& request) {
    if (ctx.state != SessionState::kAccepting) {
        return VYXTP_FAIL(ctx, -1, "proc connect req msg failed, vyxtp status error, conn=%d, status=%d",
                          ctx.conn_id, ctx.state_number());
    }
    const auto param = unpack<VyxVyxtpRpcConnectParam>(request.data);
    if (!param || request.data.empty()) {
        return VYXTP_FAIL(ctx, -1, "proc connect req msg failed, parse args error, conn=%d, len=%d",
                          ctx.conn_id, length_of(request.data));
    }
    if (!param->user || !param->pwd)
        return VYXTP_FAIL(ctx, -1, "proc connect req msg failed, args error, conn=%d", ctx.conn_id);
    VYXTP_DEBUG(ctx, "recved connect req, conn=%d", ctx.conn_id);
    if (param->host) ctx.owner.on_peer_host(param->host);

    const auto ec = judge_login(ctx, *param);
    if (!ec) return VYXTP_FAIL(ctx, -1, "rsa decrypt data failed, conn=%d", ctx.conn_id);
    end_login(ctx, *ec);
    VYXTP_DEBUG(ctx, "send connect result, conn=%d, ec=%d, em=%s", ctx.conn_id, *ec, result_text(*ec));
    ctx.owner.on_connect_result(*ec, result_text(*ec), static_cast<int>(param->client_type), nullptr);
    return send_connect_response(ctx, *ec);
}

}  // namespace vyx
