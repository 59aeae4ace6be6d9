#include <array>

#include "vyxtp/session/relay.h"
#include "vyxtp/session/trunk.h"

namespace vyx {
namespace {

using TrunkHeader = std::array<uint8_t, kTrunkHeaderSize>;

TrunkHeader trunk_header(uint16_t stream, bool encrypted, size_t trunk_size) {
    TrunkHeader header = {kTrunkVersion, kTrunkHeaderSize};
    write_big_endian(std::span(header).subspan<2, 2>(), stream);
    header[4] = encrypted ? kTrunkEncrypted : 0;
    write_big_endian(std::span(header).last<3>(), trunk_size);
    return header;
}

// Media is too much work for a device to encrypt.
Privacy privacy_of(uint32_t service) {
    return service >= kServiceLive && service <= kServiceVod2 ? Privacy::kClear : Privacy::kEncrypted;
}

std::optional<Chunk> next_chunk(vyx_vyxtp_ctx_t& ctx) {
    Lock lock(ctx.stream_lock);
    return vyx_vyxtp_send_queue_next_chunk(ctx.send_queue);
}

void finish_chunk(vyx_vyxtp_ctx_t& ctx, const Chunk& chunk) {
    Lock lock(ctx.stream_lock);
    const vyx_vyxtp_msg_done_proc done = vyx_vyxtp_send_queue_chunk_done(ctx.send_queue, chunk);
    lock.unlock();
    if (done) done(ctx.conn_id, chunk.stream_id, chunk.service_id);
}

}  // namespace

int _vyx_vyxtp_send_trunk(vyx_vyxtp_ctx_t& ctx, uint16_t stream, SendMode mode, ByteView head, Piece data,
                          Privacy privacy) {
    const bool encrypted = ctx.encrypted() && privacy == Privacy::kEncrypted;
    if (encrypted) {
        if (const int ec = ctx.cipher.encrypt_trunk(head, data.bytes, head); ec != 0) {
            return VYXTP_FAIL(ctx, ec, "send vyxtp trunk failed, encrypt error, conn=%d, ret=%d", ctx.conn_id,
                              ec);
        }
        data = {};
    }

    // The wrapper refuses a trunk long before its length would overflow the header's field.
    static_assert(SendBuffer::kLimit <= kLargestTrunkSize);
    const size_t trunk_size = kTrunkHeaderSize + head.size() + data.bytes.size();
    const RelayPrefix prefix = relay_prefix(ctx.relay.session, trunk_size);
    const TrunkHeader header = trunk_header(stream, encrypted, trunk_size);
    const Piece pieces[] = {{ctx.relay.frame_sends ? prefix : ByteView()}, {header}, {head}, data};

    const int result = vyx_vyxtp_socket_send(ctx.wrapper, pieces, mode);
    if (result < 0) VYXTP_ERROR(ctx, "send vyxtp trunk failed, conn=%d, ret=%d", ctx.conn_id, result);
    return result;
}

int write_pass(vyx_vyxtp_ctx_t& ctx) {
    // Flushing comes first even with an empty queue: the end of the last trunk may still be waiting.
    int result = 0;
    while ((result = _vyx_vyxtp_socket_do_send(ctx.wrapper)) > 0) {
        // A completion proc may have closed the connection: nothing more is encrypted or completed.
        if (ctx.owner.closed()) return 0;
        const auto chunk = next_chunk(ctx);
        if (!chunk) return 0;
        result = _vyx_vyxtp_send_trunk(ctx, chunk->stream_id, SendMode::kIfIdle, chunk->header, chunk->data,
                                       privacy_of(chunk->service_id));
        if (result <= 0) break;
        finish_chunk(ctx, *chunk);
    }
    if (result < 0) VYXTP_ERROR(ctx, "send trunk failed, conn=%d", ctx.conn_id);
    return result;
}

}  // namespace vyx
