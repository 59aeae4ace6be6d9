#include "vyxtp/session/message_reader.h"

#include <algorithm>

#include "vyxtp/session/system_commands.h"
#include "vyxtp/session/vyxtp_stream.h"

namespace vyx {
namespace {

// Until the login has succeeded, the system commands are all that a peer can reach.
int ignore_before_login(vyx_vyxtp_ctx_t& ctx, const vyx_vyxtp_stream_t& stream) {
    VYXTP_WARNING(ctx, "ignore message, not logged in, conn=%d, stream=%d", ctx.conn_id, stream.id);
    return 0;
}

int handle_command_message(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream, ByteView body) {
    ByteReader in(body);
    const auto message = read_prefixed<VyxVyxtpCmdMsg>(in);
    if (!message)
        return VYXTP_FAIL(ctx, VYXC_ERR_PARSE_DATA, "unpack vyxtp cmd msg failed, conn=%d", ctx.conn_id);
    const Command command = command_of(*message);
    if (stream.id == kSystemStream && !command.is_user()) return handle_system_command(ctx, command);
    return ctx.connected() ? handle_stream_command(ctx, stream, command) : ignore_before_login(ctx, stream);
}

int dispatch(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream, uint32_t service, ByteView body) {
    if (service == kServiceCmd) {
        const int result = handle_command_message(ctx, stream, body);
        if (result < 0)
            VYXTP_ERROR(ctx, "proc stream command msg failed, conn=%d, stream=%d, ret=%d", ctx.conn_id,
                        stream.id, result);
        return result;
    }
    if (stream.id == kSystemStream) {
        return VYXTP_FAIL(ctx, VYXC_ERR_PARSE_DATA, "invalid command stream message, conn=%d", ctx.conn_id);
    }
    if (!ctx.connected()) return ignore_before_login(ctx, stream);
    handle_stream_data(ctx, stream, service, body);
    return 0;
}

// A stream that its message has left idle is over, or never began. It is released here and nowhere
// else, so the record is there for as long as the owner is being told about it.
int handle_message(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream, uint32_t service, ByteView body) {
    const int result = dispatch(ctx, stream, service, body);
    if (result < 0)
        VYXTP_ERROR(ctx, "proc message failed, conn=%d, stream=%d, ret=%d", ctx.conn_id, stream.id, result);
    Lock lock(ctx.stream_lock);
    if (stream.state == StreamState::kIdle) ctx.streams.release(stream);
    return result;
}

// Bytes beyond the message's end are dropped: no trunk carries two messages.
int continue_message(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream, ByteView bytes) {
    Assembly& assembly = stream.assembly;
    const size_t count = std::min(bytes.size(), assembly.missing);
    if (!assembly.body.append(bytes.first(count))) {
        return VYXTP_FAIL(ctx, VYXC_ERR_NO_MEMORY,
                          "realloc vyxtp message playload buffer failed, conn=%d, len=%d", ctx.conn_id,
                          static_cast<int>(assembly.body.size() + assembly.missing));
    }
    assembly.missing -= count;
    return assembly.missing > 0 ? 0 : handle_message(ctx, stream, assembly.service, assembly.body);
}

int begin_message(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream, ByteView payload) {
    ByteReader in(payload);
    const auto header = read_prefixed<VyxVyxtpMessageHeader>(in);
    if (!header || header->playload > kMaxMessageSize) {
        return VYXTP_FAIL(ctx, VYXC_ERR_PARSE_DATA, "parse vyxtp message header failed, conn=%d",
                          ctx.conn_id);
    }
    // A message that fits one trunk is handled where it lies.
    if (const auto body = in.bytes(header->playload))
        return handle_message(ctx, stream, header->service_id, *body);

    stream.assembly.service = header->service_id;
    stream.assembly.missing = header->playload;
    stream.assembly.body.clear();
    return continue_message(ctx, stream, in.rest());
}

vyx_vyxtp_stream_t* find_or_add(vyx_vyxtp_ctx_t& ctx, uint16_t stream_id) {
    Lock lock(ctx.stream_lock);
    vyx_vyxtp_stream_t* stream = ctx.streams.find(stream_id);
    return stream ? stream : ctx.streams.add(stream_id);
}

}  // namespace

int handle_stream_trunk(vyx_vyxtp_ctx_t& ctx, uint16_t stream_id, ByteView payload) {
    vyx_vyxtp_stream_t* stream = find_or_add(ctx, stream_id);
    if (!stream) {
        return VYXTP_FAIL(ctx, VYXC_ERR_ALLOC_CONTEXT, "alloc stream context failed, conn=%d, stream=%d",
                          ctx.conn_id, stream_id);
    }
    return stream->assembly.missing > 0 ? continue_message(ctx, *stream, payload)
                                        : begin_message(ctx, *stream, payload);
}

}  // namespace vyx
