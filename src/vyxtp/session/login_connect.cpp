// The connecting side of the login.
#include <array>

#include "kernel/error.h"
#include "kernel/text.h"
#include "vyxtp/session/base64.h"
#include "vyxtp/session/login.h"
#include "vyxtp/session/system_commands.h"
#include "wire/pack.h"

namespace vyx {
namespace {

// AES-256.
constexpr size_t kSessionKeySize = 32;

bool awaits_public_key(const vyx_vyxtp_ctx_t& ctx) {
    return ctx.encrypted() && ctx.cipher.key.empty();
}

int send_pub_key_request(vyx_vyxtp_ctx_t& ctx) {
    auto param = make_message<VyxVyxtpRpcGetPubKeyParam>();
    VYX_SET(param, reserved, 0);
    Buffer packed;
    if (vyxtp_pack_rpc_get_pub_key_param(param, packed) < 0) {
        return VYXTP_FAIL(ctx, -1, "write get pub key cmd failed, conn=%d", ctx.conn_id);
    }
    VYXTP_DEBUG(ctx, "send get pub key cmd, conn=%d", ctx.conn_id);
    return send_system_command(ctx, Command::request(kCmdGetPubKey, packed));
}

int send_connect_request(vyx_vyxtp_ctx_t& ctx, const char* user, const char* password, ByteView aes_key) {
    auto param = make_message<VyxVyxtpRpcConnectParam>();
    param.user = text_field(user);
    param.pwd = text_field(password);
    param.host = text_field(ctx.login.own_host.text());
    VYX_SET(param, client_type, ctx.login.client_type);
    VYX_SET(param, encrypt_type, ctx.encrypt_type);
    if (ctx.encrypted()) VYX_SET(param, aes_key, aes_key);

    Buffer packed;
    if (vyxtp_pack_rpc_connect_param(param, packed) < 0) {
        return VYXTP_FAIL(ctx, -1, "write connect cmd failed, conn=%d", ctx.conn_id);
    }
    VYXTP_DEBUG(ctx, "send connect cmd, conn=%d", ctx.conn_id);
    return send_system_command(ctx, Command::request(kCmdConnect, packed));
}

int send_plain_login(vyx_vyxtp_ctx_t& ctx) {
    return send_connect_request(ctx, ctx.login.user.text(), ctx.login.password.text(), {});
}

int send_encrypted_login(vyx_vyxtp_ctx_t& ctx, ByteView peer_key) {
    Secret& session_key = ctx.cipher.key;
    Buffer ciphertext;
    if (!session_key.reset(kSessionKeySize) || !ciphertext.resize(kLoginFieldSize)) return VYXC_ERR_NO_MEMORY;

    const auto encrypt = [&](const Secret& clear) {
        return run_cipher(ctx.cipher.encrypt, VYXC_CRYPT_RSA, peer_key, clear.bytes(), ciphertext);
    };
    const auto encrypt_to_text = [&](const Secret& clear, std::span<char> text) {
        const auto encrypted = encrypt(clear);
        return encrypted && vyx_base64_encode(*encrypted, text) >= 0;
    };

    std::array<char, kLoginFieldSize> user;
    std::array<char, kLoginFieldSize> password;
    const bool ready = vyx_crypt_random(session_key.bytes()) && encrypt_to_text(ctx.login.user, user) &&
                       encrypt_to_text(ctx.login.password, password);
    const auto aes_key = ready ? encrypt(session_key) : std::nullopt;
    if (!aes_key) return VYXTP_FAIL(ctx, -1, "rsa encrypt data failed, conn=%d", ctx.conn_id);
    return send_connect_request(ctx, user.data(), password.data(), *aes_key);
}

// A text that the device left out is empty: the owner is never handed a null one.
vyxc_dev_info_t device_of(const VyxVyxtpDevInfo& info) {
    return {text_or_empty(info.uoid_eid),
            text_or_empty(info.name),
            info.dev_type,
            info.dev_sub_type,
            info.channel_num,
            info.sub_stream_num,
            text_or_empty(info.props)};
}

int report_login(vyx_vyxtp_ctx_t& ctx, int ec, const char* em, const VyxVyxtpDevInfo* info) {
    end_login(ctx, ec);
    const vyxc_dev_info_t device = info ? device_of(*info) : vyxc_dev_info_t{};
    ctx.owner.on_connect_result(ec, em, 0, info ? &device : nullptr);
    return ec == 0 ? 0 : -1;
}

}  // namespace

int vyx_vyxtp_connect(vyx_vyxtp_ctx_t& ctx, std::string_view user, std::string_view password,
                      uint32_t client_type, std::string_view own_host) {
    if (!is_known_encrypt_type(ctx.encrypt_type)) return VYXC_ERR_ENCRYPT_TYPE;
    Login& login = ctx.login;
    if (!login.user.assign_text(user) || !login.password.assign_text(password) ||
        !login.own_host.assign_text(own_host)) {
        return VYXC_ERR_NO_MEMORY;
    }
    login.client_type = client_type;
    ctx.state = SessionState::kConnecting;
    VYXTP_DEBUG(ctx, "do vyxtp connect, conn=%d", ctx.conn_id);
    return ctx.encrypted() ? send_pub_key_request(ctx) : send_plain_login(ctx);
}

int handle_pub_key_response(vyx_vyxtp_ctx_t& ctx, const Command& response) {
    // Each answer costs three RSA operations, so only the one that we asked for is taken.
    if (ctx.state != SessionState::kConnecting || !awaits_public_key(ctx)) {
        return VYXTP_FAIL(ctx, -1,
                          "proc get pub key result msg failed, vyxtp status error, conn=%d, status=%d",
                          ctx.conn_id, ctx.state_number());
    }
    VYXTP_DEBUG(ctx, "recved get pub key result, conn=%d, ec=%d, em=%s", ctx.conn_id, response.ec,
                response.em);
    const auto result = unpack<VyxVyxtpRpcGetPubKeyRespResult>(response.data);
    if (!result) {
        return VYXTP_FAIL(ctx, -1, "parse get pub key resp result failed, conn=%d, len=%d", ctx.conn_id,
                          length_of(response.data));
    }
    const ByteView key = view_of(result->pub_key);
    if (key.empty() || key.size() > kMaxPublicKeySize) {
        return VYXTP_FAIL(ctx, -1, "proc get pub key resp result failed, pub key len error, conn=%d, len=%d",
                          ctx.conn_id, length_of(key));
    }
    return send_encrypted_login(ctx, key);
}

int handle_connect_response(vyx_vyxtp_ctx_t& ctx, const Command& response) {
    // A login that has not been sent yet cannot have succeeded, and a new path's session has none.
    if (ctx.state != SessionState::kConnecting || ctx.introduction.requested ||
        (response.ec == 0 && awaits_public_key(ctx))) {
        return VYXTP_FAIL(ctx, -1, "proc connect result msg failed, vyxtp status error, conn=%d, status=%d",
                          ctx.conn_id, ctx.state_number());
    }
    VYXTP_DEBUG(ctx, "recved connect result, conn=%d, ec=%d, em=%s", ctx.conn_id, response.ec, response.em);
    if (response.data.empty()) return report_login(ctx, response.ec, response.em, nullptr);

    const auto result = unpack<VyxVyxtpRpcConnectRespResult>(response.data);
    if (!result) {
        VYXTP_ERROR(ctx, "proc connect resp result failed, conn=%d, len=%d", ctx.conn_id,
                    length_of(response.data));
        if (response.ec != 0) return report_login(ctx, response.ec, response.em, nullptr);
        return report_login(ctx, VYXC_ERR_CONNECT_FAILED, vyx_error_msg(VYXC_ERR_CONNECT_FAILED), nullptr);
    }
    const int outcome = report_login(ctx, response.ec, response.em, result->dev_info);
    if (!ctx.relayed) ctx.owner.on_own_address(text_or_empty(result->p2p_peer_host), result->p2p_peer_port);
    return outcome;
}

}  // namespace vyx
