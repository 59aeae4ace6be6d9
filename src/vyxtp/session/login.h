// The login. With encryption the connecting side first fetches the device's public key, and with it
// encrypts the user, the password and a new session key.
#pragma once

#include "vyxtp/session/commands.h"
#include "vyxtp/session/context.h"

namespace vyx {

constexpr size_t kMaxPublicKeySize = 4096;
constexpr size_t kMaxPrivateKeySize = 16384;

// Room for a user or a password in any of its forms: clear, encrypted, or that as base64.
constexpr size_t kLoginFieldSize = 16384;

inline bool is_known_encrypt_type(int type) {
    return type == kEncryptNone || type == kEncryptRsaAes;
}

// However it ends, the credentials and the private key have done their work.
inline void end_login(vyx_vyxtp_ctx_t& ctx, int ec) {
    ctx.login.wipe();
    ctx.state = ec == 0 ? SessionState::kConnected : SessionState::kRefused;
}

// The connecting side.
int handle_pub_key_response(vyx_vyxtp_ctx_t& ctx, const Command& response);
int handle_connect_response(vyx_vyxtp_ctx_t& ctx, const Command& response);

// The accepting side.
int handle_pub_key_request(vyx_vyxtp_ctx_t& ctx, const Command& request);
int handle_connect_request(vyx_vyxtp_ctx_t& ctx, const Command& request);

}  // namespace vyx
