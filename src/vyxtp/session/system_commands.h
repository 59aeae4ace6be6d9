// The protocol's own commands on the system stream: the login and the goodbye. They bypass the queue.
#pragma once

#include "vyxtp/session/commands.h"
#include "vyxtp/session/context.h"

namespace vyx {

int send_system_command(vyx_vyxtp_ctx_t& ctx, const Command& command);
int handle_system_command(vyx_vyxtp_ctx_t& ctx, const Command& command);

// Tells the peer that we are leaving, and why.
int send_disconnect(vyx_vyxtp_ctx_t& ctx, int last_error);

}  // namespace vyx
