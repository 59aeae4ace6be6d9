// Stream 0 carries no messages, only commands about the trunks themselves: [BE16 type][arguments].
#pragma once

#include "vyxtp/session/context.h"

namespace vyx {

int handle_trunk_command(vyx_vyxtp_ctx_t& ctx, ByteView payload);

// Forced, and never encrypted. 0, or the error.
int _vyx_vyxtp_send_trunk_cmd(vyx_vyxtp_ctx_t& ctx, uint16_t type, ByteView arguments);
// The last trunk that a side sends on the path it leaves.
int send_switch_command(vyx_vyxtp_ctx_t& ctx);

// Starts the keepalive's clocks.
void start_keepalive(vyx_vyxtp_ctx_t& ctx);
// Probes when that is due. VYXC_ERR_TIMEOUT when the peer has been silent for too long.
int check_keepalive(vyx_vyxtp_ctx_t& ctx);

}  // namespace vyx
