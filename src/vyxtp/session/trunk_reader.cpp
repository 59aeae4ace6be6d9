#include "kernel/clock.h"
#include "kernel/error.h"
#include "platform/error.h"
#include "vyxtp/session/message_reader.h"
#include "vyxtp/session/relay.h"
#include "vyxtp/session/trunk.h"
#include "vyxtp/session/trunk_commands.h"

namespace vyx {
namespace {

struct vyx_trunk_header_t {
    uint8_t header_size = 0;
    uint16_t stream_id = 0;
    bool encrypted = false;
    uint32_t trunk_size = 0;
};

// Nothing until the header is there to the length it gives itself. The values are not judged.
std::optional<vyx_trunk_header_t> read_header(ByteView bytes) {
    ByteReader in(bytes);
    in.u8();  // any version will do
    const auto header_size = in.u8();
    if (!header_size || bytes.size() < *header_size) return std::nullopt;
    return vyx_trunk_header_t{*header_size, in.be16().value_or(0), in.u8() == kTrunkEncrypted,
                              in.be24().value_or(0)};
}

int handle_trunk(vyx_vyxtp_ctx_t& ctx, const vyx_trunk_header_t& header, ByteView payload) {
    const int ec = header.encrypted ? ctx.cipher.decrypt_trunk(payload, payload) : 0;
    if (ec == VYXC_ERR_NO_MEMORY)
        return VYXTP_FAIL(ctx, ec, "realloc decrypt buffer failed, conn=%d", ctx.conn_id);
    if (ec != 0)
        return VYXTP_FAIL(ctx, VYXC_ERR_PARSE_DATA, "decrypt vyxtp trunk data failed, conn=%d", ctx.conn_id);
    return header.stream_id == kTrunkCommandStream ? handle_trunk_command(ctx, payload)
                                                   : handle_stream_trunk(ctx, header.stream_id, payload);
}

// Each of these handles what stands at the front of `bytes`, and returns its length, 0 when it is not
// complete yet, or an error.

int read_trunk(vyx_vyxtp_ctx_t& ctx, ByteView bytes) {
    const auto header = read_header(bytes);
    if (!header) return 0;
    if (header->header_size < kTrunkHeaderSize || header->trunk_size < header->header_size) {
        return VYXTP_FAIL(
            ctx, VYXC_ERR_PARSE_DATA,
            "parse vyxtp trunk header failed, conn=%d, header.header_size=%d, header.trunk_size=%d",
            ctx.conn_id, header->header_size, header->trunk_size);
    }
    const auto trunk = ByteReader(bytes).bytes(header->trunk_size);
    if (!trunk) return 0;
    const int result = handle_trunk(ctx, *header, trunk->subspan(header->header_size));
    return result < 0 ? result : length_of(*trunk);
}

int read_relay_packet(vyx_vyxtp_ctx_t& ctx, ByteView bytes) {
    if (bytes.size() <= kPkgHeaderSize) return 0;
    if (!is_relayed_trunk(bytes)) return read_relay_message(ctx, bytes);

    // The prefix repeats what the trunk and the socket say already, so it is not checked.
    ByteReader in(bytes);
    if (!in.bytes(kRelayPrefixSize)) return 0;
    const int result = read_trunk(ctx, in.rest());
    return result <= 0 ? result : result + static_cast<int>(kRelayPrefixSize);
}

// Whether the receive socket is a stream socket that is readable now.
bool ends_as_a_stream(vyx_vyxtp_socket_t& wrapper) {
    vyx_socket_t* const socket = wrapper.recv_socket;
    bool readable = false;
    return socket && socket->driver == kDriverSys && vyx_socket_poll(socket, &readable, nullptr, 0) == 1 &&
           readable;
}

}  // namespace

int read_pass(vyx_vyxtp_ctx_t& ctx) {
    int count = vyx_vyxtp_socket_recv(ctx.wrapper);
    // A TCP receive gives nothing both when nothing has come and at the end of the stream. Readable and
    // still empty is the end: the peer has closed, or its process has died, and nothing more will come.
    // Left as a silence, it would keep the connection until a keepalive failed to go, many seconds on.
    // Reliable UDP has no such end: its socket breaks, and the receive says so.
    if (count == 0 && ends_as_a_stream(ctx.wrapper)) {
        count = vyx_vyxtp_socket_recv(ctx.wrapper);  // bytes that came in between, or the end again
        if (count == 0) {
            return VYXTP_FAIL(ctx, VYXC_ERR_RECV, "recv data failed, the peer closed the connection, conn=%d",
                              ctx.conn_id);
        }
    }
    if (count < 0) {
        const int ec = platform::last_error();
        return VYXTP_FAIL(ctx, VYXC_ERR_RECV, "recv data failed, conn=%d, ret=%d, ec=%d, em=%s", ctx.conn_id,
                          count, ec, vyx_error_msg(ec));
    }
    if (count == 0) return 0;

    // Once the receive side has moved, or the socket has been handed over, what is left of the old
    // path's bytes is no one's.
    Buffer& received = ctx.wrapper.received;
    const uint32_t path = ctx.wrapper.recv_moves;
    const auto on_same_path = [&] { return ctx.wrapper.recv_moves == path && !ctx.introduction.handed_over; };
    ByteView rest = received;
    int result = 0;
    while (!ctx.owner.closed() && on_same_path() &&
           (result = ctx.relay.framed_reads ? read_relay_packet(ctx, rest) : read_trunk(ctx, rest)) > 0) {
        rest = rest.subspan(result);
    }
    if (on_same_path()) received.consume(received.size() - rest.size());
    // Stamped last, so that the time the owner took does not count as the peer's silence.
    ctx.keepalive.last_receive_ms = vyx_get_tick_ms();
    return result;
}

}  // namespace vyx
