#include "vyxtp/session/trunk_commands.h"

#include <algorithm>
#include <array>

#include "kernel/clock.h"
#include "kernel/random.h"
#include "vyxtp/session/path_switch.h"
#include "vyxtp/session/trunk.h"

namespace vyx {
namespace {

constexpr uint16_t kKeepalive = 0;
constexpr uint16_t kSetMaxTrunkSize = 1;
constexpr uint16_t kSwitchConnection = 2;

// Three probes go unanswered before a session is given up.
constexpr uint64_t kProbeIntervalMs = 10'000;
constexpr uint64_t kSilenceLimitMs = 30'000;

// [BE64 our time][BE64 the peer's time, echoed][BE32 id]
int send_keepalive(vyx_vyxtp_ctx_t& ctx, uint64_t send_time, uint64_t echo_time, uint32_t id) {
    std::array<uint8_t, 20> arguments;
    write_big_endian(std::span(arguments).first<8>(), send_time);
    write_big_endian(std::span(arguments).subspan<8, 8>(), echo_time);
    write_big_endian(std::span(arguments).last<4>(), id);
    const int result = _vyx_vyxtp_send_trunk_cmd(ctx, kKeepalive, arguments);
    if (result < 0) VYXTP_ERROR(ctx, "send keepalive command failed, conn=%d, ret=%d", ctx.conn_id, result);
    return result;
}

// Every time sent is echoed once, so a probe makes three commands and both sides learn the round trip.
int handle_keepalive(vyx_vyxtp_ctx_t& ctx, ByteReader in) {
    const auto send_time = in.be64();
    const auto echo_time = in.be64();
    if (!send_time || !echo_time) {
        return VYXTP_FAIL(ctx, -1, "read keep alive command args failed, conn=%d, ret=%d", ctx.conn_id, 0);
    }
    const uint32_t id = in.be32().value_or(0);
    const uint64_t now = vyx_get_tick_ms();
    const bool is_probe = *echo_time == 0;
    if (!is_probe) {
        VYXTP_DEBUG(ctx, "recv keep alive command, conn=%d, msg_id=%u, ping=%" PRId64 "ms", ctx.conn_id, id,
                    static_cast<int64_t>(now - *echo_time));
    }
    return *send_time == 0 ? 0 : send_keepalive(ctx, is_probe ? now : 0, *send_time, id);
}

int handle_set_max_trunk_size(vyx_vyxtp_ctx_t& ctx, ByteReader in) {
    const auto announced = in.be32();
    if (!announced) {
        return VYXTP_FAIL(ctx, -1, "read set max trunk size command args failed, conn=%d, ret=%d",
                          ctx.conn_id, 0);
    }
    const size_t size = std::min<size_t>(*announced, kLargestTrunkSize);
    vyx_vyxtp_socket_set_recv_buf_size(ctx.wrapper, size + kTrunkBufferSlack);
    VYXTP_DEBUG(ctx, "recv set max trunk size command, realloc block recv buffer, conn=%d, max_trunk_size=%d",
                ctx.conn_id, static_cast<int>(size));
    return 0;
}

}  // namespace

int _vyx_vyxtp_send_trunk_cmd(vyx_vyxtp_ctx_t& ctx, uint16_t type, ByteView arguments) {
    // A trunk command carries 126 bytes of arguments at most.
    constexpr size_t kMostArguments = 126;
    if (arguments.size() > kMostArguments) {
        return VYXTP_FAIL(ctx, -1, "write command data failed, buffer too small, conn=%d, data_size=%d",
                          ctx.conn_id, static_cast<int>(arguments.size() + sizeof type));
    }
    std::array<uint8_t, sizeof type> head;
    write_big_endian(head, type);
    return std::min(0, _vyx_vyxtp_send_trunk(ctx, kTrunkCommandStream, SendMode::kForced, head, {arguments},
                                             Privacy::kClear));
}

int send_switch_command(vyx_vyxtp_ctx_t& ctx) {
    return _vyx_vyxtp_send_trunk_cmd(ctx, kSwitchConnection, {});
}

int vyx_vyxtp_send_set_max_trunk_size(vyx_vyxtp_ctx_t& ctx) {
    constexpr int kSize = kMaxTrunkSize;
    std::array<uint8_t, 4> arguments;
    write_big_endian(arguments, kSize);
    VYXTP_DEBUG(ctx, "send set max trunk size cmd, conn=%d, max_trunk_size=%d", ctx.conn_id, kSize);
    if (const int ec = _vyx_vyxtp_send_trunk_cmd(ctx, kSetMaxTrunkSize, arguments); ec != 0) {
        return VYXTP_FAIL(ctx, ec, "send set max trunk cmd failed, conn=%d, size=%d, ret=%d", ctx.conn_id,
                          kSize, ec);
    }
    VYXTP_DEBUG(ctx, "set max trunk size to %d, conn=%d", kSize, ctx.conn_id);
    return 0;
}

int handle_trunk_command(vyx_vyxtp_ctx_t& ctx, ByteView payload) {
    ByteReader in(payload);
    const auto type = in.be16();
    if (!type) return VYXTP_FAIL(ctx, -1, "read trunk cmd type failed, conn=%d, ret=%d", ctx.conn_id, 0);
    switch (*type) {
        case kKeepalive:
            return handle_keepalive(ctx, in);
        case kSetMaxTrunkSize:
            return handle_set_max_trunk_size(ctx, in);
        case kSwitchConnection:
            return handle_switch_command(ctx);
        default:
            VYXTP_WARNING(ctx, "unknown trunk cmd type, conn=%d, cmd=%d", ctx.conn_id, *type);
            return 0;
    }
}

void start_keepalive(vyx_vyxtp_ctx_t& ctx) {
    const uint64_t now = vyx_get_tick_ms();
    ctx.keepalive = {now, now, static_cast<uint32_t>(vyx_rand())};
}

int check_keepalive(vyx_vyxtp_ctx_t& ctx) {
    Keepalive& keepalive = ctx.keepalive;
    if (vyx_timer_expired(keepalive.last_receive_ms, kSilenceLimitMs) > 0) {
        return VYXTP_FAIL(ctx, VYXC_ERR_TIMEOUT, "keepalive timeout, conn=%d", ctx.conn_id);
    }
    if (ctx.accepting_side || vyx_timer_expired(keepalive.last_probe_ms, kProbeIntervalMs) <= 0) return 0;
    return send_keepalive(ctx, vyx_get_tick_ms(), 0, ++keepalive.message_id);
}

}  // namespace vyx
