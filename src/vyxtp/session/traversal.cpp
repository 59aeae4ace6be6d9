#include "vyxtp/session/traversal.h"

#include <algorithm>

#include "kernel/clock.h"
#include "kernel/error.h"
#include "kernel/text.h"
#include "vyxtp/session/system_commands.h"
#include "vyxtp/session/traversal_addresses.h"
#include "wire/pack.h"

namespace vyx {
namespace {

constexpr int kProtocolVersion = 1;
constexpr uint32_t kNoPort = static_cast<uint32_t>(-1);

// The peer hands its end of a new path over to its own session right after it has answered. Our switch
// command, which reaches that session over the old path, must not get there first.
constexpr uint64_t kHandOverDelayMs = 100;

template <class T>
std::span<const T> entries(const T* data, size_t count) {
    return {data, data ? count : 0};
}

// The newer list has every candidate; the older one only the IPv4 ones.
AddressList candidates_of(const ProtobufCBinaryData* raw, size_t raw_count, const ProtobufCBinaryData* wire,
                          size_t wire_count) {
    return wire_count > 0 ? read_addresses(entries(wire, wire_count), AddressForm::kWire)
                          : read_addresses(entries(raw, raw_count), AddressForm::kRaw);
}

int version_of(protobuf_c_boolean present, uint32_t version) {
    return present ? static_cast<int>(std::min<uint32_t>(version, kProtocolVersion)) : 0;
}

template <class M>
void set_candidates(M& message, EncodedAddresses& raw, EncodedAddresses& wire) {
    message.n_pub_addrs = raw.count();
    message.pub_addrs = raw.fields();
    message.n_pub_addrs2 = wire.count();
    message.pub_addrs2 = wire.fields();
}

template <class M>
void set_upnp(M& message, EncodedAddresses& upnp) {
    message.n_upnp_addrs = upnp.count();
    message.upnp_addrs = upnp.fields();
}

int send_nat_traversal_result(vyx_vyxtp_ctx_t& ctx, int ec, int version, const TraversalOffer& own,
                              uint32_t session) {
    const char* em = result_text(ec);
    EncodedAddresses raw(own.candidates.view(), AddressForm::kRaw);
    EncodedAddresses wire(own.candidates.view(), AddressForm::kWire);
    EncodedAddresses upnp(own.try_upnp ? own.upnp.view() : std::span<const vyx_sock_addr_t>(),
                          AddressForm::kWire);

    auto result = make_message<VyxVyxtpRpcNatTraversalResult>();
    VYX_SET(result, err_code, ec);
    result.err_msg = text_field(em);
    VYX_SET(result, session, session);
    VYX_SET(result, conn_id, static_cast<uint32_t>(ctx.conn_id));
    VYX_SET(result, conn_gid, ctx.conn_serial);
    VYX_SET(result, proto_ver, static_cast<uint32_t>(version));
    VYX_SET(result, try_upnp_addr, own.try_upnp);
    set_candidates(result, raw, wire);
    set_upnp(result, upnp);

    const int count = static_cast<int>(own.candidates.count);
    Buffer packed;
    if (vyxtp_pack_rpc_nat_traversal_result(result, packed) < 0) {
        return VYXTP_FAIL(ctx, -1,
                          "write nat traversal result cmd failed, conn=%d, ec=%d, em=%s, addr_num=%d",
                          ctx.conn_id, ec, em, count);
    }
    const int sent = send_system_command(ctx, Command::response(kCmdNatTraversal, packed, ec));
    VYXTP_DEBUG(ctx, "send nat traversal result cmd, conn=%d, ec=%d, em=%s, addr_num=%d, ret=%d", ctx.conn_id,
                ec, em, count, sent);
    return sent;
}

TraversalTarget target_of(const VyxVyxtpRpcP2pConnectParam& param) {
    return {param.session, param.conn_id, param.conn_gid};
}

bool names_a_connection(const VyxVyxtpRpcP2pConnectParam& param) {
    return param.has_session && param.has_conn_id && param.has_conn_gid;
}

int send_p2p_connect_result(vyx_vyxtp_ctx_t& ctx, int ec) {
    auto result = make_message<VyxVyxtpRpcP2pConnectRespResult>();
    // Behind a relay, the address that we see is the relay's.
    std::string host;
    if (!ctx.relayed) {
        vyx_sock_addr_t peer;
        vyx_socket_getpeername(ctx.wrapper.recv_socket, peer);
        host = platform::host_text(peer);
        result.p2p_peer_host = text_field(host.c_str());
        VYX_SET(result, p2p_peer_port, peer.family == AddressFamily::kNone ? kNoPort : peer.port);
    }
    const char* em = result_text(ec);
    Buffer packed;
    if (vyxtp_pack_rpc_p2p_connect_resp_result(result, packed) < 0) {
        return VYXTP_FAIL(ctx, -1, "write connect resp result failed");
    }
    VYXTP_DEBUG(ctx, "send p2p connect result cmd, conn=%d, ec=%d, em=%s", ctx.conn_id, ec, em);
    if (send_system_command(ctx, Command::response(kCmdP2pConnect, packed, ec)) < 0) {
        return VYXTP_FAIL(ctx, -1, "send p2p connect result failed, conn=%d, ec=%d, em=%s", ctx.conn_id, ec,
                          em);
    }
    return 0;
}

// The socket is another session's from now on: this one neither uses it nor says goodbye on it.
void hand_over(vyx_vyxtp_ctx_t& ctx) {
    vyx_vyxtp_socket_clear_socks(ctx.wrapper);
    ctx.introduction.handed_over = true;
    ctx.state = SessionState::kIdle;
}

// Whatever the path still holds of ours has to be out before the path changes hands: 1 when it is, 0
// while bytes remain, or an error.
int flush(vyx_vyxtp_ctx_t& ctx) {
    return _vyx_vyxtp_socket_do_send(ctx.wrapper);
}

int fail_p2p_connect(vyx_vyxtp_ctx_t& ctx, int ec) {
    return VYXTP_FAIL(ctx, -1, "p2p connect failed, conn=%d, ec=%d, em=%s", ctx.conn_id, ec,
                      vyx_error_msg(ec));
}

// The accepting side, once its answer 0 has left whole: the peer moves its session as soon as it has
// read it, so ours must take the path then.
int take_over(vyx_vyxtp_ctx_t& ctx) {
    Introduction& introduction = ctx.introduction;
    introduction.answered = false;
    if (const int taken = ctx.owner.on_p2p_connect(introduction.target); taken != 0) {
        return fail_p2p_connect(ctx, taken);
    }
    hand_over(ctx);
    return 0;
}

}  // namespace

int vyx_vyxtp_start_nat_traversal(vyx_vyxtp_ctx_t& ctx, std::span<const vyx_sock_addr_t> candidates,
                                  std::span<const vyx_sock_addr_t> upnp, bool try_upnp) {
    candidates = candidates.first(std::min(candidates.size(), kMaxTraversalAddresses));
    upnp = try_upnp ? upnp.first(std::min(upnp.size(), kMaxTraversalAddresses)) : upnp.first(0);
    const int count = static_cast<int>(candidates.size());
    const int upnp_count = static_cast<int>(upnp.size());
    const auto fail = [&](int ec) {
        return VYXTP_FAIL(
            ctx, ec, "start nat traversal failed, conn=%d, ver=%d, ret=%d, addr_num=%d, upnp_addr_num=%d",
            ctx.conn_id, kProtocolVersion, ec, count, upnp_count);
    };
    if (candidates.empty()) return fail(VYXC_ERR_INVALID_PARAM);
    const vyx_socket_t* socket = ctx.wrapper.send_socket;
    if (!ctx.connected() || !socket || socket->driver != kDriverUdt) return fail(VYXC_ERR_INVALID_HANDLE);

    EncodedAddresses raw(candidates, AddressForm::kRaw);
    EncodedAddresses wire(candidates, AddressForm::kWire);
    EncodedAddresses mapped(upnp, AddressForm::kWire);
    auto param = make_message<VyxVyxtpRpcNatTraversalParam>();
    VYX_SET(param, proto_ver, kProtocolVersion);
    VYX_SET(param, try_upnp_addr, try_upnp);
    set_candidates(param, raw, wire);
    set_upnp(param, mapped);

    Buffer packed;
    if (vyxtp_pack_rpc_nat_traversal_param(param, packed) < 0) {
        VYXTP_ERROR(ctx, "write nat traversal cmd failed, conn=%d, addr_num=%d", ctx.conn_id, count);
        return fail(-1);
    }
    VYXTP_DEBUG(ctx, "send nat traversal cmd, conn=%d, addr_num=%d", ctx.conn_id, count);
    if (const int ec = send_system_command(ctx, Command::request(kCmdNatTraversal, packed)); ec < 0)
        return fail(ec);
    VYXTP_INFO(ctx, "start nat traversal, conn=%d, ver=%d, addr_num=%d, upnp_addr_num=%d", ctx.conn_id,
               kProtocolVersion, count, upnp_count);
    return 0;
}

int vyx_vyxtp_p2p_connect(vyx_vyxtp_ctx_t& ctx, const TraversalTarget& target) {
    ctx.state = SessionState::kConnecting;
    VYXTP_DEBUG(ctx, "do p2p connect, session=%d, conn=%d", target.session, ctx.conn_id);

    auto param = make_message<VyxVyxtpRpcP2pConnectParam>();
    VYX_SET(param, session, target.session);
    VYX_SET(param, conn_id, target.conn_id);
    VYX_SET(param, conn_gid, target.conn_gid);
    Buffer packed;
    if (vyxtp_pack_rpc_p2p_connect_param(param, packed) < 0) {
        return VYXTP_FAIL(ctx, -1, "write p2p connect cmd failed, conn=%d", ctx.conn_id);
    }
    VYXTP_DEBUG(ctx, "send p2p connect cmd, session=%d, conn=%d", target.session, ctx.conn_id);
    const int result = send_system_command(ctx, Command::request(kCmdP2pConnect, packed));
    if (result == 0) ctx.introduction.requested = true;
    return result;
}

// Only a logged-in peer learns where this side may be reached, or has it look for a path.
int handle_nat_traversal_request(vyx_vyxtp_ctx_t& ctx, const Command& request) {
    if (!ctx.connected()) {
        return VYXTP_FAIL(ctx, -1,
                          "proc nat traversal req msg failed, vyxtp status error, conn=%d, status=%d",
                          ctx.conn_id, ctx.state_number());
    }
    const auto param = unpack<VyxVyxtpRpcNatTraversalParam>(request.data);
    if (!param) {
        return VYXTP_FAIL(ctx, -1, "proc nat traversal req msg failed, parse args error, conn=%d, len=%d",
                          ctx.conn_id, length_of(request.data));
    }
    // A side with only IPv6 candidates has nothing for the older list.
    if (param->n_pub_addrs == 0 && param->n_pub_addrs2 == 0) {
        return VYXTP_FAIL(ctx, -1, "proc nat traversal req msg failed, args error, conn=%d", ctx.conn_id);
    }
    VYXTP_DEBUG(ctx, "recved nat traversal req, conn=%d", ctx.conn_id);

    TraversalOffer peer;
    peer.candidates =
        candidates_of(param->pub_addrs, param->n_pub_addrs, param->pub_addrs2, param->n_pub_addrs2);
    peer.upnp = read_addresses(entries(param->upnp_addrs, param->n_upnp_addrs), AddressForm::kWire);
    peer.try_upnp = param->has_try_upnp_addr && param->try_upnp_addr;
    const int version = version_of(param->has_proto_ver, param->proto_ver);

    TraversalOffer own;
    uint32_t session = 0;
    const int ec = ctx.owner.on_traversal_request(version, peer, own, session);
    own.try_upnp = ec == 0 && peer.try_upnp && own.upnp.count > 0;
    VYXTP_DEBUG(ctx, "send nat traversal result, conn=%d, ec=%d, em=%s", ctx.conn_id, ec, result_text(ec));
    return send_nat_traversal_result(ctx, ec, version, own, session);
}

int handle_nat_traversal_response(vyx_vyxtp_ctx_t& ctx, const Command& response) {
    if (!ctx.connected()) {
        return VYXTP_FAIL(ctx, -1,
                          "proc nat traversal result msg failed, vyxtp status error, conn=%d, status=%d",
                          ctx.conn_id, ctx.state_number());
    }
    const auto result = unpack<VyxVyxtpRpcNatTraversalResult>(response.data);
    if (!result) {
        return VYXTP_FAIL(ctx, -1, "proc nat traversal result msg failed, parse args error, conn=%d, len=%d",
                          ctx.conn_id, length_of(response.data));
    }
    VYXTP_DEBUG(ctx, "recved nat traversal result, conn=%d", ctx.conn_id);
    // The result's own code is what counts; a result that lacks one has the response's.
    const int ec = result->has_err_code ? result->err_code : response.ec;
    if (ec != 0) {
        const char* em = result->has_err_code ? text_or_empty(result->err_msg) : response.em;
        VYXTP_ERROR(ctx, "nat traversal return an error, conn=%d, ec=%d, em=%s", ctx.conn_id, ec, em);
        return 0;
    }

    TraversalOffer peer;
    peer.candidates =
        candidates_of(result->pub_addrs, result->n_pub_addrs, result->pub_addrs2, result->n_pub_addrs2);
    // More than a side can have mapped is a list not to be trusted at all.
    if (result->n_upnp_addrs <= kMaxTraversalAddresses) {
        peer.upnp = read_addresses(entries(result->upnp_addrs, result->n_upnp_addrs), AddressForm::kWire);
        peer.try_upnp = result->has_try_upnp_addr && result->try_upnp_addr;
    }
    ctx.owner.on_traversal_answer(peer, {result->session, result->conn_id, result->conn_gid});
    return 0;
}

// The new path takes over a connection only when this side says 0 to it, and its socket goes to that
// connection only once the answer has left whole.
int handle_p2p_connect_request(vyx_vyxtp_ctx_t& ctx, const Command& request) {
    if (ctx.state != SessionState::kAccepting) {
        return VYXTP_FAIL(ctx, -1, "proc p2p connect req msg failed, vyxtp status error, conn=%d, status=%d",
                          ctx.conn_id, ctx.state_number());
    }
    const auto param = unpack<VyxVyxtpRpcP2pConnectParam>(request.data);
    if (!param) {
        return VYXTP_FAIL(ctx, -1, "proc p2p connect req msg failed, parse args error, conn=%d, len=%d",
                          ctx.conn_id, length_of(request.data));
    }
    const TraversalTarget target = target_of(*param);
    VYXTP_DEBUG(ctx, "recved p2p connect req, conn=%d, session=%d, local_conn=%d, local_gid=%d", ctx.conn_id,
                target.session, target.conn_id, target.conn_gid);

    const int ec = names_a_connection(*param) ? ctx.owner.check_p2p_connect(target) : VYXC_ERR_INVALID_HANDLE;
    if (ec != 0) {
        VYXTP_ERROR(ctx, "check p2p connect request failed, conn=%d, ec=%d, em=%s", ctx.conn_id, ec,
                    vyx_error_msg(ec));
    }
    VYXTP_DEBUG(ctx, "send p2p connect result, conn=%d, ec=%d, em=%s", ctx.conn_id, ec, result_text(ec));
    if (const int sent = send_p2p_connect_result(ctx, ec); sent < 0) return sent;
    // The peer ends the path on a refusal.
    if (ec != 0) return 0;

    ctx.introduction.answered = true;
    ctx.introduction.target = target;
    // An answer that has not all left yet is taken over by a later pass, once it has.
    const int flushed = flush(ctx);
    if (flushed < 0) return fail_p2p_connect(ctx, VYXC_ERR_SEND);
    return flushed > 0 ? take_over(ctx) : 0;
}

int handle_p2p_connect_response(vyx_vyxtp_ctx_t& ctx, const Command& response) {
    Introduction& introduction = ctx.introduction;
    if (ctx.state != SessionState::kConnecting || !introduction.requested || introduction.accepted) {
        return VYXTP_FAIL(ctx, -1,
                          "proc p2p connect result msg failed, vyxtp status error, conn=%d, status=%d",
                          ctx.conn_id, ctx.state_number());
    }
    if (response.ec != 0) {
        return VYXTP_FAIL(ctx, -1, "p2p connect result failed, conn=%d, ec=%d, em=%s", ctx.conn_id,
                          response.ec, response.em);
    }
    if (!response.data.empty()) {
        const auto result = unpack<VyxVyxtpRpcP2pConnectRespResult>(response.data);
        if (!result) {
            return VYXTP_FAIL(ctx, -1, "proc connect resp result failed, conn=%d, len=%d", ctx.conn_id,
                              length_of(response.data));
        }
        introduction.told_own_address = true;
        introduction.own_host = text_or_empty(result->p2p_peer_host);
        introduction.own_port = result->has_p2p_peer_port ? result->p2p_peer_port : kNoPort;
    }
    introduction.accepted = true;
    introduction.accepted_ms = vyx_get_tick_ms();
    return 0;
}

int continue_introduction(vyx_vyxtp_ctx_t& ctx) {
    Introduction& introduction = ctx.introduction;
    if (introduction.handed_over || !(introduction.answered || introduction.accepted)) return 0;
    // A write error ends the session in its write pass.
    if (flush(ctx) <= 0) return 0;
    if (introduction.answered) return take_over(ctx);
    if (vyx_timer_expired(introduction.accepted_ms, kHandOverDelayMs) <= 0) return 0;
    VYXTP_DEBUG(ctx, "recved p2p connect result, conn=%d, ec=%d, em=%s", ctx.conn_id, 0, "");
    const int ec = ctx.owner.on_p2p_connected(introduction.told_own_address, introduction.own_host.c_str(),
                                              introduction.own_port);
    if (ec != 0) return fail_p2p_connect(ctx, ec);
    hand_over(ctx);
    return 0;
}

// ---- What an owner that takes no part in the direct path answers ----

int SessionOwner::on_traversal_request(int, const TraversalOffer&, TraversalOffer&, uint32_t&) {
    return VYXC_ERR_PROTOCOL_UNSUPPORTED;
}

void SessionOwner::on_traversal_answer(const TraversalOffer&, const TraversalTarget&) {}

int SessionOwner::check_p2p_connect(const TraversalTarget&) {
    return VYXC_ERR_INVALID_HANDLE;
}

int SessionOwner::on_p2p_connect(const TraversalTarget&) {
    return VYXC_ERR_PROTOCOL_UNSUPPORTED;
}

int SessionOwner::on_p2p_connected(bool, const char*, uint32_t) {
    return VYXC_ERR_PROTOCOL_UNSUPPORTED;
}

int SessionOwner::on_receive_moved(vyx_socket_t*, vyx_socket_t*) {
    return 0;
}

}  // namespace vyx
