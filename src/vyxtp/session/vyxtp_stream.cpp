// What this side asks of a stream, from any thread.
#include "vyxtp/session/vyxtp_stream.h"

#include "wire/pack.h"

namespace vyx {
namespace {

// Runs `action` under the stream lock, if the session is connected and has that stream.
template <class Action>
int with_stream(vyx_vyxtp_ctx_t& ctx, int stream_id, Action action) {
    Lock lock(ctx.stream_lock);
    if (!ctx.connected()) return VYXC_ERR_NOT_READY;
    vyx_vyxtp_stream_t* stream = ctx.streams.find(stream_id);
    return stream ? action(*stream) : VYXC_ERR_INVALID_PARAM;
}

template <class Action>
int with_open_stream(vyx_vyxtp_ctx_t& ctx, int stream_id, Action action) {
    return with_stream(ctx, stream_id, [&](vyx_vyxtp_stream_t& stream) -> int {
        return stream.state == StreamState::kOpen ? action(stream) : VYXC_ERR_NOT_READY;
    });
}

int queue_open_request(vyx_vyxtp_ctx_t& ctx, const vyx_vyxtp_stream_t& stream, ByteView request) {
    auto param = make_message<VyxVyxtpRpcOpenStreamParam>();
    VYX_SET(param, service_id, stream.service);
    if (request.data()) VYX_SET(param, data, request);
    Buffer packed;
    if (vyxtp_pack_rpc_open_stream_param(param, packed) < 0) {
        return VYXTP_FAIL(ctx, VYXC_ERR_SERIALIZE, "write open stream cmd failed, conn=%d, stream=%d",
                          ctx.conn_id, stream.id);
    }
    VYXTP_DEBUG(ctx, "send open stream cmd, conn=%d, stream=%d", ctx.conn_id, stream.id);
    return queue_command(ctx, stream, Command::request(kCmdOpenStream, packed));
}

}  // namespace

int queue_command(vyx_vyxtp_ctx_t& ctx, const vyx_vyxtp_stream_t& stream, const Command& command,
                  vyx_vyxtp_msg_done_proc done) {
    Buffer body;
    if (!pack_command(command, body)) {
        return VYXTP_FAIL(ctx, -1, "send vyxtp command failed, write cmd header failed, conn=%d",
                          ctx.conn_id);
    }
    const vyx_vyxtp_msg_t message = {stream.id, kServiceCmd, body, {}, done};
    const bool is_answer = command.kind == Command::Kind::kResponse;
    if (vyx_vyxtp_send_queue_push(ctx.send_queue, Lane::kCommand, message, is_answer) != 0) {
        return VYXTP_FAIL(ctx, -1, "send vyxtp command failed, send message failed, conn=%d", ctx.conn_id);
    }
    return 0;
}

int vyx_vyxtp_stream_close(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream) {
    // The system stream ends only with the session.
    if (stream.state != StreamState::kOpen || stream.id == kSystemStream) {
        if (stream.state == StreamState::kOpening) stream.state = StreamState::kCloseWhenOpen;
        VYXTP_WARNING(ctx, "vyxc close stram, stream status =%d, conn=%d, stream=%d", stream.state_number(),
                      ctx.conn_id, stream.id);
        return VYXC_ERR_NOT_READY;
    }
    VYXTP_DEBUG(ctx, "send close stream cmd, conn=%d, stream=%d", ctx.conn_id, stream.id);
    const int result = queue_command(ctx, stream, Command::request(kCmdCloseStream, {}));
    if (result == 0) {
        stream.state = StreamState::kClosing;
    } else {
        // The stream would stay open on both sides with no stop to come: the session ends instead, and
        // its disconnection is the stream's end.
        ctx.broken_ec = result;
    }
    return result;
}

int vyx_vyxtp_open_stream(vyx_vyxtp_ctx_t& ctx, uint32_t service, ByteView request) {
    Lock lock(ctx.stream_lock);
    if (!ctx.connected()) return VYXC_ERR_NOT_READY;
    vyx_vyxtp_stream_t* stream = ctx.streams.add_lowest();
    if (!stream) return VYXC_ERR_ALLOC_CONTEXT;
    stream->service = service;
    stream->state = StreamState::kOpening;
    if (const int ec = queue_open_request(ctx, *stream, request); ec != 0) {
        ctx.streams.release(*stream);  // the driving thread cannot have seen it yet
        return ec;
    }
    return stream->id;
}

int vyx_vyxtp_close_stream(vyx_vyxtp_ctx_t& ctx, int stream_id) {
    return with_stream(ctx, stream_id,
                       [&](vyx_vyxtp_stream_t& stream) { return vyx_vyxtp_stream_close(ctx, stream); });
}

int vyx_vyxtp_send_msg(vyx_vyxtp_ctx_t& ctx, const vyx_vyxtp_msg_t& message) {
    return with_open_stream(ctx, message.stream_id, [&](const vyx_vyxtp_stream_t& stream) -> int {
        if (message.service_id != stream.service) return VYXC_ERR_INVALID_PARAM;
        return vyx_vyxtp_send_queue_push(ctx.send_queue, Lane::kData, message);
    });
}

int vyx_vyxtp_send_notify(vyx_vyxtp_ctx_t& ctx, int stream_id, uint32_t command, ByteView data,
                          vyx_vyxtp_msg_done_proc done) {
    return with_open_stream(ctx, stream_id, [&](const vyx_vyxtp_stream_t& stream) {
        VYXTP_DEBUG(ctx, "send notify cmd, conn=%d, stream=%d, len=%d", ctx.conn_id, stream_id,
                    length_of(data));
        return queue_command(ctx, stream, Command::notify(command, data), done);
    });
}

int vyx_vyxtp_send_response(vyx_vyxtp_ctx_t& ctx, int stream_id, uint32_t command, uint32_t req_id, int ec,
                            ByteView result) {
    return with_open_stream(ctx, stream_id, [&](const vyx_vyxtp_stream_t& stream) {
        return queue_command(ctx, stream, Command::response(command, result, ec, req_id));
    });
}

int vyx_vyxtp_send_user_rpc(vyx_vyxtp_ctx_t& ctx, uint32_t command, ByteView param, uint64_t timeout_ms,
                            Ref<vyx_vyxtp_rpc_wait_t>& wait) {
    return with_open_stream(ctx, kSystemStream, [&](const vyx_vyxtp_stream_t& stream) {
        Ref<vyx_vyxtp_rpc_wait_t> rpc;
        if (const int ec = ctx.rpcs.add(timeout_ms, rpc); ec != 0) return ec;
        VYXTP_DEBUG(ctx, "send rpc request cmd, conn=%d, stream=%d, req_id=%d, request_len=%d", ctx.conn_id,
                    stream.id, rpc->req_id, length_of(param));
        if (const int ec = queue_command(ctx, stream, Command::request(command, param, rpc->req_id));
            ec != 0) {
            ctx.rpcs.complete(rpc->req_id, ec, {});
            return ec;
        }
        wait = std::move(rpc);
        return 0;
    });
}

int vyx_vyxtp_get_stream_passive(vyx_vyxtp_ctx_t& ctx, int stream_id) {
    Lock lock(ctx.stream_lock);
    const vyx_vyxtp_stream_t* stream = ctx.streams.find(stream_id);
    return stream ? stream->passive : -1;
}

int vyx_vyxtp_set_stream_userdata(vyx_vyxtp_ctx_t& ctx, int stream_id, void* value) {
    Lock lock(ctx.stream_lock);
    vyx_vyxtp_stream_t* stream = ctx.streams.find(stream_id);
    if (!stream) {
        VYX_ERROR("set stream userdata, stream_id = %d not exist", stream_id);
        return VYXC_ERR_INVALID_HANDLE;
    }
    stream->userdata = value;
    return 0;
}

void* vyx_vyxtp_get_stream_userdata(vyx_vyxtp_ctx_t& ctx, int stream_id) {
    Lock lock(ctx.stream_lock);
    const vyx_vyxtp_stream_t* stream = ctx.streams.find(stream_id);
    if (!stream) VYX_ERROR("get stream userdata, stream_id = %d not exist", stream_id);
    return stream ? stream->userdata : nullptr;
}

}  // namespace vyx
