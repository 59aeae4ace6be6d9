// The signalling of a direct path: rpc 5, by which the two ends of a session swap the addresses that
// they may be reached at, and rpc 6, the first words on a new path, which name the connection that the
// path is meant for.
#pragma once

#include "vyxtp/session/commands.h"
#include "vyxtp/session/context.h"

namespace vyx {

int handle_nat_traversal_request(vyx_vyxtp_ctx_t& ctx, const Command& request);
int handle_nat_traversal_response(vyx_vyxtp_ctx_t& ctx, const Command& response);
int handle_p2p_connect_request(vyx_vyxtp_ctx_t& ctx, const Command& request);
int handle_p2p_connect_response(vyx_vyxtp_ctx_t& ctx, const Command& response);

// Hands an agreed new path over once that is due. For the end of each pass.
int continue_introduction(vyx_vyxtp_ctx_t& ctx);

}  // namespace vyx
