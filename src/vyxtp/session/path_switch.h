// The move of a session from one path to another, in both directions, with nothing lost, doubled or
// reordered. Each side sends the switch command as its last trunk on the old path and moves its send side
// at once; it moves its receive side when the peer's command arrives, the last trunk on the old path the
// other way. The side that logs in moves first; the other waits for its command.
#pragma once

#include "vyxtp/session/context.h"

namespace vyx {

// Begins a switch that another thread has offered. For the start of each pass.
int advance_path_switch(vyx_vyxtp_ctx_t& ctx);

// Trunk command 2, which has no arguments.
int handle_switch_command(vyx_vyxtp_ctx_t& ctx);

}  // namespace vyx
