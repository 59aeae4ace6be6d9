// What the peer sends on a stream. Each handler settles the stream's state under the stream lock, lets
// go of the lock, and only then tells the owner.
#include <utility>

#include "kernel/error.h"
#include "vyxtp/session/vyxtp_stream.h"
#include "wire/pack.h"

namespace vyx {
namespace {

bool is_open(vyx_vyxtp_ctx_t& ctx, const vyx_vyxtp_stream_t& stream) {
    Lock lock(ctx.stream_lock);
    return stream.state == StreamState::kOpen;
}

int answer_open_request(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream, uint32_t req_id, int ec,
                        ByteView response) {
    // The field is there even when it is empty: the peer takes an empty result for a failure.
    auto result = make_message<VyxVyxtpRpcOpenStreamResult>();
    VYX_SET(result, data, response);
    Buffer packed;
    if (vyxtp_pack_rpc_open_stream_result(result, packed) < 0) {
        ec = VYXTP_FAIL(ctx, VYXC_ERR_SERIALIZE, "write open stream result failed, conn=%d", ctx.conn_id);
    }
    VYXTP_DEBUG(ctx, "send open stream result cmd, conn=%d, stream=%d, ec=%d, em=%s, data_len=%d",
                ctx.conn_id, stream.id, ec, result_text(ec), length_of(packed));

    Lock lock(ctx.stream_lock);
    const int queued = queue_command(ctx, stream, Command::response(kCmdOpenStream, packed, ec, req_id));
    const bool close_requested = stream.state == StreamState::kCloseWhenOpen;
    const bool opened = queued == 0 && ec == 0;
    stream.state = opened ? StreamState::kOpen : StreamState::kIdle;
    return opened && close_requested ? vyx_vyxtp_stream_close(ctx, stream) : queued;
}

int handle_open_request(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream, const Command& request) {
    const auto param = unpack<VyxVyxtpRpcOpenStreamParam>(request.data);
    Lock lock(ctx.stream_lock);
    if (stream.state != StreamState::kIdle) {
        VYXTP_WARNING(ctx, "ignore open stream req, stream status error, conn=%d, status=%d", ctx.conn_id,
                      stream.state_number());
        return -1;
    }
    if (!param) {
        return VYXTP_FAIL(ctx, VYXC_ERR_PARSE_DATA,
                          "proc open stream req msg failed, parse args error, conn=%d, len=%d", ctx.conn_id,
                          length_of(request.data));
    }
    stream.service = param->service_id;
    stream.passive = true;
    stream.state = StreamState::kOpening;  // so that a close during the owner's call is remembered
    lock.unlock();

    VYXTP_DEBUG(ctx, "recved open stream req, conn=%d", ctx.conn_id);
    Buffer response;
    const int ec = ctx.owner.start_service(stream.id, stream.service, view_of(param->data), response);
    return answer_open_request(ctx, stream, request.req_id, ec, response);
}

int handle_open_result(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream, const Command& response) {
    const bool has_result = response.ec == 0 && !response.data.empty();
    const auto result = has_result ? unpack<VyxVyxtpRpcOpenStreamResult>(response.data) : nullptr;
    const int ec = response.ec == 0 && !result ? VYXC_ERR_PARSE_DATA : response.ec;

    Lock lock(ctx.stream_lock);
    const bool close_requested = stream.state == StreamState::kCloseWhenOpen;
    if (stream.state != StreamState::kOpening && !close_requested) {
        VYXTP_ERROR(ctx, "ignore open stream result, conn=%d, ec=%d, status=%d", ctx.conn_id, response.ec,
                    stream.state_number());
        return 0;
    }
    // A peer that answered with success has opened the stream, even when its answer cannot be read here:
    // it is told to close it, or it would go on sending to a stream that this side has forgotten. Its
    // stop follows the start's failure, as for a start that the service refuses.
    const bool peer_opened = response.ec == 0;
    stream.state = peer_opened ? StreamState::kOpen : StreamState::kIdle;
    if (ec != 0 && peer_opened) vyx_vyxtp_stream_close(ctx, stream);
    lock.unlock();

    if (ec != 0) VYXTP_ERROR(ctx, "open stream result failed, conn=%d, ec=%d", ctx.conn_id, ec);
    ctx.owner.on_start_result(stream.id, stream.service, ec, result ? view_of(result->data) : ByteView());

    lock.lock();
    return close_requested && stream.state == StreamState::kOpen ? vyx_vyxtp_stream_close(ctx, stream) : 0;
}

int handle_close_request(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream) {
    VYXTP_DEBUG(ctx, "recved close stream req, conn=%d, stream=%d", ctx.conn_id, stream.id);
    Lock lock(ctx.stream_lock);
    // When the two requests cross, each side stops on the answer to its own.
    const bool crossed = stream.state == StreamState::kClosing;
    if (stream.state != StreamState::kOpen && !crossed) {
        return VYXTP_FAIL(ctx, -1,
                          "proc close stream request failed, status failed, conn=%d, stream=%d, status=%d",
                          ctx.conn_id, stream.id, stream.state_number());
    }
    if (const int ec = queue_command(ctx, stream, Command::response(kCmdCloseStream, {})); ec != 0) {
        return VYXTP_FAIL(ctx, ec, "send close stream response, conn=%d, stream=%d", ctx.conn_id, stream.id);
    }
    stream.state = crossed ? StreamState::kClosedByPeer : StreamState::kIdle;
    lock.unlock();

    if (!crossed) ctx.owner.on_stop(stream.id, stream.service);
    return 0;
}

void handle_close_result(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream) {
    Lock lock(ctx.stream_lock);
    const StreamState before = std::exchange(stream.state, StreamState::kIdle);
    lock.unlock();

    if (before == StreamState::kClosing || before == StreamState::kClosedByPeer) {
        VYXTP_DEBUG(ctx, "recv close stream result, conn=%d, stream=%d", ctx.conn_id, stream.id);
    } else {
        VYXTP_WARNING(ctx, "unexpected close stream result, conn=%d, stream=%d, status=%d", ctx.conn_id,
                      stream.id, static_cast<int>(before));
    }
    // An idle record was made for this very message: it has no service, or that has been stopped before.
    if (before != StreamState::kIdle) ctx.owner.on_stop(stream.id, stream.service);
}

void handle_notify(vyx_vyxtp_ctx_t& ctx, const vyx_vyxtp_stream_t& stream, const Command& notify) {
    if (!notify.is_user()) {
        VYXTP_WARNING(ctx, "unknown message command type, conn=%d, stream=%d, cmd=%d", ctx.conn_id, stream.id,
                      notify.number);
    } else if (is_open(ctx, stream)) {
        ctx.owner.on_request(stream.id, stream.service, notify.number, 0, notify.data);
    } else {
        VYXTP_DEBUG(ctx, "ignore user notify, stream is closing, conn=%d, stream=%d, service=%d, cmd=%d",
                    ctx.conn_id, stream.id, stream.service, notify.number);
    }
}

void handle_user_request(vyx_vyxtp_ctx_t& ctx, const vyx_vyxtp_stream_t& stream, const Command& request) {
    if (is_open(ctx, stream)) {
        ctx.owner.on_request(stream.id, stream.service, request.number, request.req_id, request.data);
    } else {
        VYXTP_DEBUG(ctx, "ignore user reauest, stream is closing, conn=%d, stream=%d, service=%d, cmd=%d",
                    ctx.conn_id, stream.id, stream.service, request.number);
    }
}

void handle_user_response(vyx_vyxtp_ctx_t& ctx, const vyx_vyxtp_stream_t& stream, const Command& response) {
    if (!is_open(ctx, stream)) {
        VYXTP_DEBUG(ctx, "ignore user response, stream is closing, conn=%d, stream=%d, service=%d, cmd=%d",
                    ctx.conn_id, stream.id, stream.service, response.number);
    } else if (!ctx.rpcs.complete(response.req_id, response.ec, response.data)) {
        VYXTP_WARNING(ctx, "user rpc response command unknown req id, conn=%d, stream=%d, cmd=%d, req_id=%d",
                      ctx.conn_id, stream.id, response.number, response.req_id);
    }
}

int handle_request(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream, const Command& request) {
    int result = 0;
    if (request.is_user()) {
        handle_user_request(ctx, stream, request);
    } else if (request.number == kCmdOpenStream) {
        result = handle_open_request(ctx, stream, request);
    } else if (request.number == kCmdCloseStream) {
        result = handle_close_request(ctx, stream);
    } else {
        VYXTP_WARNING(ctx, "unknown rpc request command type, conn=%d, stream=%d, cmd=%d", ctx.conn_id,
                      stream.id, request.number);
    }
    if (result < 0) {
        VYXTP_ERROR(ctx, "proc system rpc failed, conn=%d, stream=%d, service=%d, cmd=%d, len=%d, ret=%d",
                    ctx.conn_id, stream.id, stream.service, request.number, length_of(request.data), result);
    }
    return result;
}

int handle_response(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream, const Command& response) {
    if (response.number == kCmdOpenStream) return handle_open_result(ctx, stream, response);
    if (response.number == kCmdCloseStream) handle_close_result(ctx, stream);
    if (response.is_user()) handle_user_response(ctx, stream, response);
    return 0;
}

}  // namespace

int handle_stream_command(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream, const Command& command) {
    if (command.kind == Command::Kind::kRequest) return handle_request(ctx, stream, command);
    if (command.kind == Command::Kind::kResponse) return handle_response(ctx, stream, command);
    if (command.kind == Command::Kind::kNotify) {
        handle_notify(ctx, stream, command);
    } else {
        VYXTP_WARNING(ctx, "unknown command message type, conn=%d, stream=%d, cmd=%d", ctx.conn_id, stream.id,
                      command.number);
    }
    return 0;
}

void handle_stream_data(vyx_vyxtp_ctx_t& ctx, vyx_vyxtp_stream_t& stream, uint32_t service, ByteView data) {
    Lock lock(ctx.stream_lock);
    if (stream.state == StreamState::kOpen) {
        lock.unlock();
        ctx.owner.on_message(stream.id, service, data);
    } else if (stream.state == StreamState::kIdle || stream.state == StreamState::kOpening) {
        VYXTP_ERROR(ctx, "parse trunk data failed, out of stream, conn=%d, stream=%d", ctx.conn_id,
                    stream.id);
        stream.state = StreamState::kIdle;
    } else {
        VYXTP_DEBUG(ctx, "ignore trunk data, stream is closing, conn=%d, stream=%d", ctx.conn_id, stream.id);
    }
}

}  // namespace vyx
