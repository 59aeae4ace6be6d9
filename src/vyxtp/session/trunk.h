// The byte stream is cut into trunks: a header, then a payload that belongs to one stream.
//
//   [version 1][header length][BE16 stream][1 when encrypted][BE24 length of the whole trunk]
#pragma once

#include "vyxtp/session/context.h"

namespace vyx {

constexpr uint8_t kTrunkVersion = 1;
constexpr uint8_t kTrunkEncrypted = 1;

// Whether a trunk is to be encrypted, if the session encrypts at all.
enum class Privacy { kClear, kEncrypted };

// The bytes taken, 0 when the socket is busy and the trunk is not forced, or an error.
int _vyx_vyxtp_send_trunk(vyx_vyxtp_ctx_t& ctx, uint16_t stream, SendMode mode, ByteView head, Piece data,
                          Privacy privacy);

// Receives once and handles every trunk that is then complete.
int read_pass(vyx_vyxtp_ctx_t& ctx);
// Sends from the queue until that is empty or the socket is busy.
int write_pass(vyx_vyxtp_ctx_t& ctx);

}  // namespace vyx
