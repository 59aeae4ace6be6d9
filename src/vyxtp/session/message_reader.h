// Puts a stream's trunks together into messages, and hands each to whatever it is for.
#pragma once

#include "vyxtp/session/context.h"

namespace vyx {

int handle_stream_trunk(vyx_vyxtp_ctx_t& ctx, uint16_t stream_id, ByteView payload);

}  // namespace vyx
