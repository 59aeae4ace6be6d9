// A session's life, and its pass.
#include "vyxtp/session/vyxtp.h"

#include <new>

#include "kernel/clock.h"
#include "net/udt_driver.h"
#include "platform/error.h"
#include "vyxtp/session/context.h"
#include "vyxtp/session/login.h"
#include "vyxtp/session/path_switch.h"
#include "vyxtp/session/system_commands.h"
#include "vyxtp/session/traversal.h"
#include "vyxtp/session/trunk.h"
#include "vyxtp/session/trunk_commands.h"

namespace vyx {
namespace {

bool copy_keys(Login& login, const SessionConfig& config) {
    return config.private_key.size() <= kMaxPrivateKeySize && config.public_key.size() <= kMaxPublicKeySize &&
           login.private_key.assign(config.private_key) && login.public_key.assign(config.public_key);
}

// Stream 0 is only kept from being handed out; its trunks never reach the table.
bool add_fixed_streams(StreamTable& streams) {
    if (!streams.add(kTrunkCommandStream)) return false;
    vyx_vyxtp_stream_t* system = streams.add(kSystemStream);
    if (system) system->state = StreamState::kOpen;
    return system != nullptr;
}

// How often a reliable-UDP session tells how far its socket and its live stream lag behind.
constexpr uint64_t kStatusLogIntervalMs = 5000;

int pending_or_zero(int (*query)(const vyx_socket_t*), const vyx_socket_t* socket) {
    return socket ? query(socket) : 0;
}

// Over reliable UDP a session's data can pile up in the library's buffers, out of sight of the
// session; TCP has no such count to give.
void log_status(vyx_vyxtp_ctx_t& ctx) {
    const vyx_socket_t* sending = ctx.wrapper.send_socket;
    const vyx_socket_t* receiving = ctx.wrapper.recv_socket;
    if ((sending && sending->driver == kDriverSys) ||
        vyx_timer_expired(ctx.last_status_log_ms, kStatusLogIntervalMs) == 0) {
        return;
    }
    VYXTP_DEBUG(ctx, "udt status monitor, conn=%d, sending buf data = %d, recving buf data = %d", ctx.conn_id,
                pending_or_zero(vyx_udt_get_send_pending, sending),
                pending_or_zero(vyx_udt_get_recv_pending, receiving));
    Lock lock(ctx.stream_lock);
    const int live_messages = static_cast<int>(ctx.send_queue.live_messages);
    lock.unlock();
    VYXTP_DEBUG(ctx, "vyxtp queue stream data, conn=%d, data count = %d", ctx.conn_id, live_messages);
}

}  // namespace

vyx_vyxtp_ptr vyx_vyxtp_create(SessionOwner& owner, vyx_socket_t* socket, const SessionConfig& config) {
    vyx_vyxtp_ptr ctx(new (std::nothrow) vyx_vyxtp_ctx_t{
        owner, config.kind, config.conn_id, config.encrypt_type, config.relayed, config.conn_serial});
    if (!ctx || !copy_keys(ctx->login, config)) {
        return VYXTP_FAIL(config, nullptr,
                          "create vyxtp context failed, alloc context memory failed, conn=%d",
                          config.conn_id);
    }
    if (vyx_vyxtp_socket_init(ctx->wrapper, config.conn_id, config.kind, socket) != 0) {
        return VYXTP_FAIL(config, nullptr, "create vyxtp context failed, init vyxtp socket failed, conn=%d",
                          config.conn_id);
    }
    if (!add_fixed_streams(ctx->streams)) {
        return VYXTP_FAIL(config, nullptr, "create vyxtp context failed, create stream pool failed, conn=%d",
                          config.conn_id);
    }
    ctx->cipher.encrypt = config.encrypt;
    ctx->cipher.decrypt = config.decrypt;
    start_keepalive(*ctx);
    ctx->last_status_log_ms = vyx_get_tick_ms();
    return ctx;
}

void vyx_vyxtp_destroy(vyx_vyxtp_ctx_t* ctx) {
    delete ctx;
}

SessionState vyx_vyxtp_state(const vyx_vyxtp_ctx_t& ctx) {
    return ctx.state;
}

int vyx_vyxtp_trans_proc(vyx_vyxtp_ctx_t& ctx, bool do_read, bool do_write) {
    if (ctx.introduction.handed_over) return 0;
    if (const int ec = ctx.broken_ec.load(); ec < 0) return ec;
    if (const int ec = advance_path_switch(ctx); ec < 0) return ec;
    if (const int ec = do_read ? read_pass(ctx) : 0; ec < 0) {
        VYXTP_DEBUG(ctx, "vyxtp read data failed, conn=%d, ret=%d, errno=%d", ctx.conn_id, ec,
                    platform::last_error());
        return ec;
    }
    if (ctx.owner.closed() || ctx.introduction.handed_over) return 0;
    if (const int ec = do_write ? write_pass(ctx) : 0; ec < 0) {
        VYXTP_DEBUG(ctx, "vyxtp write data failed, conn=%d, ret=%d, errno=%d", ctx.conn_id, ec,
                    platform::last_error());
        return ec;
    }
    if (ctx.owner.closed()) return 0;
    if (ctx.owner.relay_over_duration()) return -1;
    log_status(ctx);
    if (const int ec = check_keepalive(ctx); ec < 0) return ec;
    ctx.rpcs.check_deadlines();
    return continue_introduction(ctx);
}

void vyx_vyxtp_disconnect(vyx_vyxtp_ctx_t& ctx, int last_error) noexcept {
    VYXTP_DEBUG(ctx, "do vyxtp disconnect, conn=%d", ctx.conn_id);
    // A goodbye that cannot be sent changes nothing: the peer's keepalive will notice.
    if (ctx.state.exchange(SessionState::kIdle) != SessionState::kIdle) send_disconnect(ctx, last_error);
    vyx_vyxtp_socket_clear_socks(ctx.wrapper);
    ctx.login.wipe();
    ctx.cipher.key.clear();
}

void vyx_vyxtp_clear(vyx_vyxtp_ctx_t& ctx) noexcept {
    ctx.rpcs.abort();
    Lock lock(ctx.stream_lock);
    ctx.streams.clear();
    vyx_vyxtp_send_queue_release(ctx.send_queue);
}

void vyx_vyxtp_abort_rpcs(vyx_vyxtp_ctx_t& ctx) noexcept {
    ctx.rpcs.abort();
}

}  // namespace vyx
