// A stream's life: vyxtp_stream.cpp has what this side asks for, stream_events.cpp what the peer sends.
#pragma once

#include "vyxtp/session/commands.h"
#include "vyxtp/session/context.h"

namespace vyx {

// For these two the caller holds the stream lock.
int queue_command(vyx_vyxtp_ctx_t& ctx, const vyx_vyxtp_stream_t& stream, const Command& command,
                  vyx_vyxtp_msg_done_proc done = nullptr);
int vyx_vyxtp_stream_close(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream);

// These call the owner, so the caller holds no lock. They end a stream by leaving it idle.
int handle_stream_command(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream, const Command& command);
void handle_stream_data(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream, uint32_t service, ByteView data);

}  // namespace vyx
