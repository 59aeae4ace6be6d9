// Stream 0 carries no messages, only commands about the trunks themselves: [BE16 type][arguments].
#pragma once

#include "vyxtp/session/context.h"

namespace vyx {

int handle_trunk_command(vyx_vyxtp_ctx_t& ctx, ByteView payload);

// Starts the keepalive's clocks.
void start_keepalive(vyx_vyxtp_ctx_t& ctx);
// Probes when that is due. VYXC_ERR_TIMEOUT when the peer has been silent for too long.
int check_keepalive(vyx_vyxtp_ctx_t& ctx);

}  // namespace vyx
