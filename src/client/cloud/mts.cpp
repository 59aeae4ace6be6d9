// States 4 and 5: the media servers pair this client with the device, and the session hands the
// connection its transport: a relay over reliable UDP or TCP, or a path on the LAN.

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "client/cloud/packets.h"
#include "client/cloud/service.h"
#include "client/worker/client_worker.h"
#include "kernel/clock.h"
#include "kernel/error.h"
#include "net/resolver.h"
#include "net/serv.h"
#include "vyxtp/conn/conn_statistics.h"
#include "wire/message.h"

namespace vyx {
namespace {

constexpr uint64_t kStateLimitMs = 10'000;
// How long an mts address may take to resolve, and then to accept the connection.
constexpr uint64_t kTcpResolveLimitMs = 5000;
constexpr uint64_t kTcpConnectLimitMs = 5000;

uint32_t mts_msg_id(vyx_conn_session_t& session) {
    if (session.mts_nonce == 0) session.mts_nonce = draw_nonce(0xFFFF);
    return static_cast<uint32_t>(session.index) * 65536 + session.mts_nonce;
}

vyx_conn_session_t* session_of_mts_answer(uint32_t msg_id) {
    vyx_conn_session_t* session = find_session(msg_id >> 16);
    if (!session || (msg_id & 0xFFFF) != session->mts_nonce) return nullptr;
    return session;
}

// The group with an address on the sender's host.
MtsGroup* group_of(vyx_conn_session_t& session, const vyx_sock_addr_t& from) {
    for (int g = 0; g < session.group_count; ++g) {
        MtsGroup& group = session.groups[static_cast<size_t>(g)];
        for (int a = 0; a < group.count; ++a) {
            const vyx_sock_addr_t& resolved = group.resolved[static_cast<size_t>(a)];
            if (resolved.family == from.family && resolved.ip == from.ip) return &group;
        }
    }
    return nullptr;
}

struct MtsSlot {
    vyx_conn_session_t* session = nullptr;
    MtsGroup* group = nullptr;
    int address = 0;
};

MtsSlot _vyxc_conn_service_find_mts_by_sock(const vyx_socket_t* socket) {
    for (auto& session : service().sessions) {
        if (session->state == kSessionFree) continue;
        for (int g = 0; g < session->group_count; ++g) {
            MtsGroup& group = session->groups[static_cast<size_t>(g)];
            for (int a = 0; a < group.count; ++a) {
                const auto& tcp = group.tcp[static_cast<size_t>(a)];
                if (tcp && tcp->socket.get() == socket) return {session.get(), &group, a};
            }
        }
    }
    return {};
}

void close_mts_socket(std::unique_ptr<MtsSocket>& tcp) {
    if (!tcp) return;
    vyx_serv_t* serv = _vyxc_client_worker_serv();
    if (serv && tcp->socket) vyx_serv_del_socket(*serv, tcp->socket.get());
    tcp.reset();
}

void _vyxc_conn_service_tcp_mts_connect_proc(vyx_socket_t* socket, void* user);

// Starts the connect. The event service tells the client worker once the socket has turned writable.
int vyx_sdk_tcp_connect_base_proto(const vyx_sock_addr_t& address, MtsSocket& mts) {
    vyx_socket_ptr socket = vyx_socket_open(kDriverSys, address.family, SocketType::kStream);
    if (!socket) {
        VYX_DEBUG("tcp create sockset  failed");
        VYX_LOG(kKindEdk, VYXC_LOG_DEBUG, "tcp create sockset  failed");
        return VYXC_ERR_CREATE_SOCKET;
    }
    if (vyx_socket_connect_async(socket.get(), address) != 0) {
        VYX_DEBUG("tcp connect failed");
        VYX_LOG(kKindEdk, VYXC_LOG_DEBUG, "tcp connect failed");
        return VYXC_ERR_CONNECT_FAILED;
    }
    vyx_serv_t* serv = _vyxc_client_worker_serv();
    if (!serv || vyx_serv_add_socket(*serv, socket.get(),
                                     {.on_write = _vyxc_conn_service_tcp_mts_connect_proc}) != 0) {
        VYX_ERROR("tcp socket for mts adding to net service failed");
        return VYXC_ERR_INVALID_HANDLE;
    }
    mts.socket = std::move(socket);
    mts.phase = MtsSocket::kConnecting;
    mts.phase_start_ms = vyx_get_tick_ms();
    return 0;
}

// The address from the resolver's cache, without waiting; the resolver looks it up meanwhile. An
// address that can never resolve gives -1, one that has not yet 0.
int resolve_without_waiting(vyx_sock_addr_t& out, std::string_view host, uint32_t port) {
    if (host.empty() || port > 0xFFFF) return -1;
    return vyx_resol_get_addr(out, host, static_cast<uint16_t>(port), 0) == 0 ? 1 : 0;
}

// Takes the address's connection a step on, and gives it up once a step has taken too long.
void advance_tcp_connect(MtsGroup& group, int index) {
    auto& tcp = group.tcp[static_cast<size_t>(index)];
    if (!tcp || tcp->phase == MtsSocket::kConnected) return;
    const uint64_t now = vyx_get_tick_ms();
    if (now < tcp->phase_start_ms) tcp->phase_start_ms = now;
    const uint64_t spent = now - tcp->phase_start_ms;
    if (tcp->phase == MtsSocket::kConnecting) {
        if (spent < kTcpConnectLimitMs) return;
        VYX_DEBUG("tcp connect base protocol failed");
        VYX_LOG(kKindEdk, VYXC_LOG_DEBUG, "tcp connect base protocol failed");
        VYX_ERROR("tcp net connect for mts connect failed, ret = %d", VYXC_ERR_CONNECT_FAILED);
        close_mts_socket(tcp);
        return;
    }
    const vyx_server_entry_t& entry = group.addrs[static_cast<size_t>(index)];
    vyx_sock_addr_t& resolved = group.resolved[static_cast<size_t>(index)];
    const int found = resolve_without_waiting(resolved, entry.host_text(), entry.port);
    if (found == 0 && spent < kTcpResolveLimitMs) return;
    if (found <= 0) {
        VYX_ERROR("tcp parse hostname for mts connect failed");
        close_mts_socket(tcp);
        return;
    }
    if (const int result = vyx_sdk_tcp_connect_base_proto(resolved, *tcp); result != 0) {
        VYX_ERROR("tcp net connect for mts connect failed, ret = %d", result);
        close_mts_socket(tcp);
    }
}

void advance_tcp_connects(vyx_conn_session_t& session) {
    for (int g = 0; g < session.group_count; ++g) {
        for (int a = 0; a < session.groups[static_cast<size_t>(g)].count; ++a) {
            advance_tcp_connect(session.groups[static_cast<size_t>(g)], a);
        }
    }
}

int _vyxc_conn_service_send_mts_get_public_addr_req(const vyx_server_entry_t& entry,
                                                    vyx_sock_addr_t& resolved, uint32_t msg_id) {
    auto request = make_message<Vyxpmts__Adkp__GetPublicAddrReq>();
    VYX_SET(request, msg_id, msg_id);
    Buffer packet;
    int result = _vyxc_pack_mts_get_public_addr_req(request, packet);
    if (result < 0) {
        VYX_ERROR("write mts get public addr request failed, ret=%d", result);
        return result;
    }
    result = _vyxc_conn_service_udp_send_to_server(&entry, resolved, packet);
    if (result < 0) VYX_ERROR("send mts get public addr request failed, ret=%d", result);
    return result;
}

// Over TCP the request goes once the connection to the address is made; this starts making it.
int _vyxc_conn_service_send_mts_connect_req(vyx_conn_session_t& session, MtsGroup& group, int index,
                                            uint32_t msg_id) {
    const vyx_server_entry_t& entry = group.addrs[static_cast<size_t>(index)];
    vyx_sock_addr_t& resolved = group.resolved[static_cast<size_t>(index)];
    auto& tcp = group.tcp[static_cast<size_t>(index)];
    if (session.tcp && !tcp) {
        tcp = std::unique_ptr<MtsSocket>(new (std::nothrow) MtsSocket);
        if (!tcp) return VYXC_ERR_NO_MEMORY;
        tcp->phase_start_ms = vyx_get_tick_ms();
        advance_tcp_connect(group, index);
        return 0;
    }
    if (session.tcp && tcp->phase != MtsSocket::kConnected) return 0;
    const ClientInfo client = vyx_conn_statistics_client_info();
    auto request = make_message<Vyxpmts__Adkp__ConnectReq>();
    VYX_SET(request, msg_id, msg_id);
    request.uoid_eid = session.eid.data();
    VYX_SET(request, link_key, session.key());
    VYX_SET(request, role, VYXPMTS__BASE__AGENT_ROLE__MT_ROLE_ADK);
    request.app_name = client.app_name ? text_field(client.app_name->c_str()) : nullptr;
    Buffer packet;
    int result = _vyxc_pack_mts_connect_req(request, packet);
    if (result < 0) {
        VYX_ERROR("write mts connect request failed, ret=%d", result);
        return result;
    }
    result = session.tcp ? _vyxc_conn_service_tcp_send(tcp->socket.get(), packet)
                         : _vyxc_conn_service_udp_send_to_server(&entry, resolved, packet);
    if (result < 0) VYX_ERROR("send mts connect request failed, ret=%d", result);
    return result;
}

// Writability of a connecting mts socket: the connect has ended, one way or the other.
void _vyxc_conn_service_tcp_mts_connect_proc(vyx_socket_t* socket, void* /*user*/) try {
    const SessionLock lock;
    const MtsSlot slot = _vyxc_conn_service_find_mts_by_sock(socket);
    if (!slot.session) return;
    auto& tcp = slot.group->tcp[static_cast<size_t>(slot.address)];
    if (tcp->phase != MtsSocket::kConnecting) return;
    const int connected = vyx_socket_wait_connect(socket, 0);
    if (connected == 0) return;
    vyx_serv_t* serv = _vyxc_client_worker_serv();
    if (connected < 0) {
        VYX_DEBUG("tcp connect base protocol failed");
        VYX_LOG(kKindEdk, VYXC_LOG_DEBUG, "tcp connect base protocol failed");
        VYX_ERROR("tcp net connect for mts connect failed, ret = %d", VYXC_ERR_CONNECT_FAILED);
        close_mts_socket(tcp);
        return;
    }
    VYX_DEBUG("tcp connect base protocol success");
    VYX_LOG(kKindEdk, VYXC_LOG_DEBUG, "tcp connect base protocol success");
    if (!serv ||
        vyx_serv_set_socket_cbs(*serv, socket, {.on_read = _vyxc_conn_service_tcp_mts_read_proc}) != 0) {
        VYX_ERROR("tcp socket for mts adding to net service failed");
        close_mts_socket(tcp);
        return;
    }
    tcp->phase = MtsSocket::kConnected;
    vyx_conn_session_t& session = *slot.session;
    if (session.state == kMtsConnect && !slot.group->connect_answered) {
        _vyxc_conn_service_send_mts_connect_req(session, *slot.group, slot.address, mts_msg_id(session));
    }
} catch (const std::bad_alloc&) {
    VYX_ERROR("tcp mts connect proc failed, no memory");
}

// "host:port" of an address in a push, or nothing for one that cannot be read.
std::optional<std::string> public_text(const Vyxpmts__Base__PublicAddr* address, const char* length_text,
                                       const char* v6_length_text, const char* type_text) {
    if (!address || !address->ip) return std::nullopt;
    const Vyxp__Base__Address& ip = *address->ip;
    vyx_sock_addr_t numeric;
    switch (ip.addr_case) {
        case VYXP__BASE__ADDRESS__ADDR_HOSTNAME:
            return std::string(ip.hostname ? ip.hostname : "").substr(0, kMaxAddressText);
        case VYXP__BASE__ADDRESS__ADDR_IPV4:
            if (ip.ipv4.len != 4) {
                VYX_DEBUG("%s", length_text);
                return std::nullopt;
            }
            numeric.family = AddressFamily::kIpv4;
            std::copy_n(ip.ipv4.data, 4, numeric.ip.begin());
            break;
        case VYXP__BASE__ADDRESS__ADDR_IPV6:
            if (ip.ipv6.len != 16) {
                VYX_DEBUG("%s", v6_length_text);
                return std::nullopt;
            }
            numeric.family = AddressFamily::kIpv6;
            std::copy_n(ip.ipv6.data, 16, numeric.ip.begin());
            break;
        default:
            VYX_DEBUG("%s", type_text);
            return std::nullopt;
    }
    return host_text_of(numeric) + ':' + std::to_string(address->port);
}

// Both ends' public addresses, into the connection before its set-up starts.
void _vyxc_conn_service_set_conn_public_addrs(vyx_conn_t& conn,
                                              const Vyxpmts__Adkp__PushSessionNtfy& notify) {
    const auto peer =
        public_text(notify.other_endpoint_addr, "ignore peer public addr IPV4, unsupport addr length",
                    "ignore peer public addr IPV6, unsupport addr length",
                    "ignore peer public addr, unsupport addr type");
    const auto own = public_text(notify.endpoint_addr, "ignore public addr, unsupport addr length",
                                 "ignore public addr IPV6, unsupport addr length",
                                 "ignore public addr, unsupport addr type");
    Lock lock(conn.lock);
    if (peer) conn.peer_text = *peer;
    if (own) conn.own_host = *own;
}

// The text before its last ':', which a port follows; all of it when there is none. An IPv6 address
// has colons of its own.
std::string host_part(std::string_view text) {
    const size_t colon = text.rfind(':');
    return std::string(colon == std::string_view::npos ? text : text.substr(0, colon));
}

void _vyxc_conn_service_record_relay_statistics(vyx_conn_session_t& session,
                                                const Vyxpmts__Adkp__PushSessionNtfy& notify,
                                                std::string_view mts_host, vyx_conn_t& conn) {
    std::string own, peer;
    {
        Lock lock(conn.lock);
        own = conn.own_host;
        peer = conn.peer_text;
    }
    const auto set = [&](StatField field, const auto& value) {
        vyx_conn_statistics_set(session.conn_id, session.serial, field, value);
    };
    if (!own.empty()) {
        set(StatField::kAdkRelayIp, host_part(own));
        set(StatField::kAdkRelayPort,
            notify.endpoint_addr ? static_cast<int>(notify.endpoint_addr->port) : 0);
    }
    if (!peer.empty()) {
        set(StatField::kEdkRelayIp, host_part(peer));
        set(StatField::kEdkRelayPort,
            notify.other_endpoint_addr ? static_cast<int>(notify.other_endpoint_addr->port) : 0);
    }
    for (int g = 0; g < session.group_count; ++g) {
        const MtsGroup& group = session.groups[static_cast<size_t>(g)];
        for (int a = 0; a < group.count; ++a) {
            const vyx_server_entry_t& entry = group.addrs[static_cast<size_t>(a)];
            if (entry.host_text() != mts_host &&
                host_text_of(group.resolved[static_cast<size_t>(a)]) != mts_host)
                continue;
            VYX_DEBUG("client statistics, mts_eid=%s", entry.name.data());
            set(StatField::kMtsEid, entry.name_text());
            return;
        }
    }
}

bool link_key_matches(const vyx_conn_session_t& session, const Vyxpmts__Adkp__PushSessionNtfy& notify) {
    return notify.has_link_key && notify.link_key.len != 0 &&
           notify.link_key.len == session.link_key_length &&
           std::equal(session.link_key.begin(), session.link_key.begin() + session.link_key_length,
                      notify.link_key.data);
}

int _vyxc_conn_service_send_push_session_resp(const Vyxpmts__Adkp__PushSessionNtfy& notify,
                                              const vyx_sock_addr_t* to, vyx_socket_t* socket) {
    auto response = make_message<Vyxpmts__Adkp__PushSessionResp>();
    VYX_SET(response, msg_id, notify.msg_id);
    VYX_SET(response, resp_code, VYXPMTS__BASE__RESP_CODE__RC_SUCCESS);
    VYX_SET(response, session_id, notify.session_id);
    Buffer packet;
    int result = _vyxc_pack_mts_push_session_resp(response, packet);
    if (result < 0) {
        VYX_ERROR("write push session response failed, ret=%d", result);
        return result;
    }
    result = to ? _vyxc_conn_service_udp_sendto(*to, packet) : _vyxc_conn_service_tcp_send(socket, packet);
    if (result < 0) VYX_ERROR("send push session response failed, ret=%d", result);
    return result;
}

int _vyxc_conn_service_send_push_msg_resp(const Vyxpmts__Adkp__PushMsgToSDKNtfy& notify,
                                          Vyxpmts__Base__RespCode code, const vyx_sock_addr_t& to) {
    auto response = make_message<Vyxpmts__Adkp__PushMsgToSDKResp>();
    VYX_SET(response, msg_id, notify.msg_id);
    VYX_SET(response, session_id, notify.session_id);
    VYX_SET(response, resp_code, code);
    Buffer packet;
    if (const int result = _vyxc_pack_mts_push_msg_to_sdk_resp(response, packet); result < 0) {
        VYX_ERROR("write push msg response failed, ret = %d", result);
        return VYXC_ERR_SEND;
    }
    if (const int result = _vyxc_conn_service_udp_sendto(to, packet); result < 0) {
        VYX_ERROR("send push msg response failed, ret = %d", result);
        return VYXC_ERR_SEND;
    }
    return 0;
}

// The common part of a relay's hand-over: the connection is looked up, given the addresses, and handed
// `connect`. On success the session no longer holds it.
template <class Connect>
int hand_over(vyx_conn_session_t& session, const Vyxpmts__Adkp__PushSessionNtfy& notify,
              std::string_view mts_host, Connect connect) {
    if (!session.conn) return VYXC_ERR_INVALID_HANDLE;
    vyx_conn_t& conn = *session.conn;
    _vyxc_conn_service_set_conn_public_addrs(conn, notify);
    {
        Lock lock(conn.lock);
        conn.relay_host = std::string(mts_host.substr(0, kMaxAddressText));
    }
    const int result = connect(conn);
    if (result != 0) return result;
    // From here the connection's set-up reports the outcome, and nothing that follows may change that.
    const ConnRef handed = std::exchange(session.conn, ConnRef());
    try {
        _vyxc_conn_service_record_relay_statistics(session, notify, mts_host, *handed);
    } catch (const std::bad_alloc&) {
        VYX_ERROR("client statistics of the relay lost, no memory, conn=%d", session.conn_id);
    }
    return 0;
}

int _vyxc_conn_service_udp_forward_conn(vyx_conn_session_t& session, const vyx_sock_addr_t& mts,
                                        const Vyxpmts__Adkp__PushSessionNtfy& notify) {
    const std::string host = host_text_of(mts);
    vyx_socket_ptr udt = trans_udt_socket(mts.family, session.conn_id);
    if (!udt)
        VYX_WARNING("unsupport protocol family, conn=%d, family=%d", session.conn_id,
                    static_cast<int>(mts.family));
    const int result = hand_over(session, notify, host, [&](vyx_conn_t& conn) {
        return vyx_conn_connect_udp_forward(conn, session.eid, host, mts.port, notify.session_id,
                                            session.user.c_str(), session.password.c_str(), std::move(udt),
                                            !(session.flags & kFlagNoNat));
    });
    if (result == 0) {
        VYX_DEBUG("udp forward conn returned ok, conn=%d", session.conn_id);
    } else {
        VYX_ERROR("udp forward conn failed, conn=%d, ret=%d", session.conn_id, result);
        _vyxc_conn_service_close_session(session, result);
    }
    return result;
}

int _vyxc_conn_service_tcp_forward_conn(vyx_conn_session_t& session, vyx_socket_ptr socket,
                                        const Vyxpmts__Adkp__PushSessionNtfy& notify,
                                        std::string_view mts_host) {
    const int result = hand_over(session, notify, mts_host, [&](vyx_conn_t& conn) {
        return vyx_conn_connect_tcp_forward(conn, session.eid, std::move(socket), notify.session_id,
                                            session.user.c_str(), session.password.c_str());
    });
    if (result == 0) {
        VYX_DEBUG("tcp forward conn returned ok, conn=%d", session.conn_id);
    } else {
        VYX_ERROR("tcp forward conn failed, conn=%d, ret=%d", session.conn_id, result);
        _vyxc_conn_service_close_session(session, result);
    }
    return result;
}

int _vyxc_conn_service_mts_connect_response_tcp_proc(MtsSlot slot, ByteView frame) {
    const auto answer = _vyxc_unpack_mts_connect_resp(frame);
    if (!answer) {
        VYX_ERROR("tcp parse mts connect response failed, ret=%d, len=%d", VYXC_ERR_PARSE_DATA,
                  static_cast<int>(frame.size()));
        return VYXC_ERR_PARSE_DATA;
    }
    if (session_of_mts_answer(answer->msg_id) != slot.session) {
        VYX_DEBUG("tcp ignore mts connect response, invalid session");
        return 0;
    }
    if (slot.session->state != kMtsConnect) {
        VYX_DEBUG("tcp ignore mts connect response, invalid session status");
        return 0;
    }
    const std::string host(slot.group->addrs[static_cast<size_t>(slot.address)].host_text());
    if (answer->has_resp_code && number_of(answer->resp_code) != 0) {
        VYX_ERROR(
            "tcp ignore mts connect response, invalid session status, conn=%d, server=%s, server "
            "resp_code=%d",
            slot.session->conn_id, host.c_str(), number_of(answer->resp_code));
        return 0;
    }
    slot.group->connect_answered = true;
    VYX_DEBUG("tcp recved mts connect response, conn=%d, server=%s", slot.session->conn_id, host.c_str());
    return 0;
}

// Handles the push that came on one of the session's sockets; the socket then belongs to the connection.
int _vyxc_conn_service_mts_push_session_tcp_proc(MtsSlot slot, ByteView frame) {
    vyx_conn_session_t& session = *slot.session;
    auto& tcp = slot.group->tcp[static_cast<size_t>(slot.address)];
    const std::string host(slot.group->addrs[static_cast<size_t>(slot.address)].host_text());
    const auto notify = _vyxc_unpack_mts_push_session_ntfy(frame);
    if (!notify) {
        VYX_ERROR("tcp parse push session request failed, ret=%d, len=%d, server=%s", VYXC_ERR_PARSE_DATA,
                  static_cast<int>(frame.size()), host.c_str());
        return VYXC_ERR_PARSE_DATA;
    }
    if (_vyxc_conn_service_send_push_session_resp(*notify, nullptr, tcp->socket.get()) < 0) {
        VYX_ERROR("tcp send push session response failed, ret=%d, server=%s", VYXC_ERR_SEND, host.c_str());
        return VYXC_ERR_SEND;
    }
    VYX_DEBUG("conn service proc push session, sock=%p, session=%p, conn=%d",
              static_cast<void*>(tcp->socket.get()), static_cast<void*>(&session), session.conn_id);
    if (session.state != kMtsConnect || !notify->uoid_eid || session.eid != notify->uoid_eid ||
        !link_key_matches(session, *notify)) {
        VYX_ERROR("tcp ignore mts push session notify, invalid session status");
        return 0;
    }
    if (vyx_serv_t* serv = _vyxc_client_worker_serv()) vyx_serv_del_socket(*serv, tcp->socket.get());
    vyx_socket_ptr socket = std::move(tcp->socket);
    tcp.reset();
    const int handle = static_cast<int>(socket ? socket->handle : kNoHandle);
    const int result = _vyxc_conn_service_tcp_forward_conn(session, std::move(socket), *notify, host);
    if (result != 0) {
        VYX_DEBUG("tcp push session request proc failed, conn=%d, server=%s, ret=%d", session.conn_id,
                  host.c_str(), result);
        return result;
    }
    VYX_DEBUG("tcp recved push session request, conn=%d, session=%d, hostname=%s, sock=%d", session.conn_id,
              static_cast<int>(notify->session_id), host.c_str(), handle);
    _vyxc_conn_service_close_session(session, 0);
    return 0;
}

// The bytes read; 0 when nothing is there yet; VYXC_ERR_RECV once the server has closed the connection,
// or when the socket has failed. A receive gives 0 both for nothing and for the end of the stream: the
// end is what stays readable and still gives nothing.
int receive_from_mts(vyx_socket_t* socket, ByteSpan buffer) {
    const int received = vyx_socket_recv(socket, buffer, 0);
    if (received != 0) return received < 0 ? VYXC_ERR_RECV : received;
    bool readable = false;
    const int ready = vyx_socket_poll(socket, &readable, nullptr, 0);
    if (ready < 0) return VYXC_ERR_RECV;
    if (ready == 0 || !readable) return 0;
    const int again = vyx_socket_recv(socket, buffer, 0);
    return again > 0 ? again : VYXC_ERR_RECV;
}

}  // namespace

// Reads at most to the end of the frame in hand: [header] first, then exactly its body.
void _vyxc_conn_service_tcp_mts_read_proc(vyx_socket_t* socket, void* /*user*/) try {
    const SessionLock lock;
    const MtsSlot slot = _vyxc_conn_service_find_mts_by_sock(socket);
    if (!slot.session) {
        VYX_ERROR("tcp mts read event receive data, but no session exist");
        return;
    }
    auto& tcp = slot.group->tcp[static_cast<size_t>(slot.address)];
    MtsSocket& mts = *tcp;
    size_t wanted = kPkgHeaderSize;
    if (mts.fill >= kPkgHeaderSize) {
        const auto header = vyxtp_read_pkg_header(ByteView(mts.buffer.data(), mts.fill));
        wanted = kPkgHeaderSize + static_cast<size_t>(header->body_length);
    }
    if (wanted > mts.buffer.size()) {
        VYX_ERROR("tcp mts read data failed, ret=%d, sock=%d", VYXC_ERR_PARSE_DATA,
                  static_cast<int>(socket->handle));
        close_mts_socket(tcp);
        return;
    }
    const int received = receive_from_mts(socket, ByteSpan(mts.buffer.data() + mts.fill, wanted - mts.fill));
    if (received == 0) return;  // nothing there yet
    if (received < 0) {
        VYX_ERROR("tcp mts read data failed, ret=%d, sock=%d", received, static_cast<int>(socket->handle));
        close_mts_socket(tcp);
        return;
    }
    mts.fill += static_cast<size_t>(received);
    if (mts.fill < kPkgHeaderSize) {
        VYX_DEBUG("tcp conn service parse message header failed, pkglen=%d", static_cast<int>(mts.fill));
        return;
    }
    const auto header = vyxtp_read_pkg_header(ByteView(mts.buffer.data(), mts.fill));
    const size_t total = kPkgHeaderSize + static_cast<size_t>(header->body_length);
    if (total > mts.buffer.size()) {
        VYX_ERROR("tcp mts read data failed, ret=%d, sock=%d", VYXC_ERR_PARSE_DATA,
                  static_cast<int>(socket->handle));
        close_mts_socket(tcp);
        return;
    }
    if (mts.fill < total) return;
    std::array<uint8_t, kMtsFrameLimit> frame_bytes;
    std::copy_n(mts.buffer.begin(), total, frame_bytes.begin());
    const ByteView frame(frame_bytes.data(), total);
    mts.fill = 0;
    if (header->service_type != PkgService::kMts) return;
    if (header->type == 2) {
        _vyxc_conn_service_mts_connect_response_tcp_proc(slot, frame);
    } else if (header->type == 3) {
        _vyxc_conn_service_mts_push_session_tcp_proc(slot, frame);
    }
} catch (const std::bad_alloc&) {
    // The frame is lost; the session goes on with its other addresses until its time-out.
    VYX_ERROR("tcp mts read proc failed, no memory");
}

void release_mts_sockets(vyx_conn_session_t& session) {
    for (auto& group : session.groups) {
        for (auto& tcp : group.tcp) close_mts_socket(tcp);
    }
}

void store_mts_groups(vyx_conn_session_t& session, const Vyxpdms__Adk__ConnectDevResp& answer,
                      std::string_view server) {
    release_mts_sockets(session);
    session.group_count = static_cast<int>(std::min(answer.n_rmts_list, static_cast<size_t>(kMaxMtsGroups)));
    session.ordinary_count = session.group_count;
    for (int g = 0; g < session.group_count; ++g) {
        MtsGroup& group = session.groups[static_cast<size_t>(g)];
        group = MtsGroup{};
        const Vyxpmts__Base__EntryAddr* entry = answer.rmts_list[g];
        if (!entry) continue;
        group.excellent =
            entry->has_mts_type && number_of(entry->mts_type) == VYXPMTS__BASE__MTS_TYPE__MT_EXCELLENT;
        if (group.excellent) --session.ordinary_count;
        group.count = static_cast<int>(std::min(entry->n_addr, static_cast<size_t>(kMaxMtsAddrs)));
        for (int a = 0; a < group.count; ++a) {
            const Vyxpmts__Base__AddrInfo* info = entry->addr[a];
            if (!info) continue;
            vyx_server_entry_t& address = group.addrs[static_cast<size_t>(a)];
            vyx_sdk_set_server_entry(&address, entry->poid_eid, info->addr, info->tcp_port, info->udp_port);
            VYX_DEBUG("got mts server %s(%s) (type=%d) from server %s, conn=%d", address.name.data(),
                      address.host.data(), group.excellent ? 1 : 0, std::string(server).c_str(),
                      session.conn_id);
        }
    }
}

void _vyxc_conn_service_mts_conn_proc(vyx_conn_session_t& session) try {
    if (state_timed_out(session, kStateLimitMs)) {
        VYX_ERROR("connect failed, mts conn timeout, conn=%d", session.conn_id);
        _vyxc_conn_service_close_session(session, VYXC_ERR_CONNECT_TIMEOUT);
        return;
    }
    if (session.tcp) advance_tcp_connects(session);
    if (session.tcp && session.tcp_sent) return;
    if (!send_due(session)) return;
    const uint32_t msg_id = mts_msg_id(session);
    for (int g = 0; g < session.group_count && session.state == kMtsConnect; ++g) {
        MtsGroup& group = session.groups[static_cast<size_t>(g)];
        const std::string name(group.addrs[0].name_text());
        if (!group.connect_answered) {
            if (!group.excellent || session.send_count >= session.which_time_to_connect_excellent_mts - 1 ||
                session.ordinary_count == 0) {
                if (group.count == 0)
                    VYX_ERROR("mts connect debug, no server addr, mts %s, conn=%d", name.c_str(),
                              session.conn_id);
                for (int a = 0; a < group.count; ++a) {
                    VYX_DEBUG("send mts connect request to mts %s(%s), conn=%d", name.c_str(),
                              group.addrs[static_cast<size_t>(a)].host.data(), session.conn_id);
                    _vyxc_conn_service_send_mts_connect_req(session, group, a, msg_id);
                }
            } else {
                VYX_DEBUG(
                    "mts connect debug, connect cannel, excellent mts and request count limit, mts %s, "
                    "conn=%d",
                    name.c_str(), session.conn_id);
            }
        }
        if (!session.tcp && !group.public_answered) {
            for (int a = 0; a < group.count; ++a) {
                VYX_DEBUG("send get public addr request to mts %s(%s), conn=%d", name.c_str(),
                          group.addrs[static_cast<size_t>(a)].host.data(), session.conn_id);
                _vyxc_conn_service_send_mts_get_public_addr_req(
                    group.addrs[static_cast<size_t>(a)], group.resolved[static_cast<size_t>(a)], msg_id);
            }
        }
    }
    ++session.send_count;
    if (session.tcp) session.tcp_sent = true;
} catch (const std::bad_alloc&) {
    // Tried again at the next pass.
    VYX_ERROR("mts conn proc failed, no memory, conn=%d", session.conn_id);
}

void _vyxc_conn_service_mts_conned_proc(vyx_conn_session_t& session) try {
    if (state_timed_out(session, kStateLimitMs)) {
        VYX_DEBUG("mts conned proc timeout, conn=%d", session.conn_id);
        _vyxc_conn_service_close_session(session, 0);
        return;
    }
    // A TCP session asks for no public address: it only waits out the state.
    if (session.tcp) return;
    if (!send_due(session)) return;
    const uint32_t msg_id = mts_msg_id(session);
    for (int g = 0; g < session.group_count; ++g) {
        MtsGroup& group = session.groups[static_cast<size_t>(g)];
        if (group.public_answered) continue;
        for (int a = 0; a < group.count; ++a) {
            VYX_DEBUG("send get public addr request to mts %s(%s), conn=%d", group.addrs[0].name.data(),
                      group.addrs[static_cast<size_t>(a)].host.data(), session.conn_id);
            _vyxc_conn_service_send_mts_get_public_addr_req(group.addrs[static_cast<size_t>(a)],
                                                            group.resolved[static_cast<size_t>(a)], msg_id);
        }
    }
    ++session.send_count;
} catch (const std::bad_alloc&) {
    VYX_ERROR("mts conned proc failed, no memory, conn=%d", session.conn_id);
}

int _vyxc_conn_service_mts_get_public_addr_response_proc(const vyx_sock_addr_t& from, ByteView data) {
    const std::string server = host_text_of(from);
    const auto answer = _vyxc_unpack_mts_get_public_addr_resp(data);
    if (!answer) {
        VYX_ERROR("parse mts get public addr response failed, ret=%d, len=%d, server=%s", VYXC_ERR_PARSE_DATA,
                  static_cast<int>(data.size()), server.c_str());
        return VYXC_ERR_PARSE_DATA;
    }
    vyx_conn_session_t* session = session_of_mts_answer(answer->msg_id);
    if (!session) {
        VYX_DEBUG("ignore mts get public addr response, invalid session, server=%s", server.c_str());
        return 0;
    }
    if (session->state != kMtsConnect && session->state != kMtsConnected) {
        VYX_DEBUG("ignore mts get public addr response, invalid session status, server=%s", server.c_str());
        return 0;
    }
    VYX_DEBUG("recved mts get public addr response, conn=%d, server=%s", session->conn_id, server.c_str());
    MtsGroup* group = group_of(*session, from);
    if (!group) {
        VYX_DEBUG("ignore mts get public addr response, addr does not match server, conn=%d, server=%s",
                  session->conn_id, server.c_str());
        return 0;
    }
    group->public_answered = true;
    const Vyxp__Base__Address* ip = answer->addr ? answer->addr->ip : nullptr;
    vyx_sock_addr_t address{.port = static_cast<uint16_t>(answer->addr ? answer->addr->port : 0)};
    if (ip && ip->addr_case == VYXP__BASE__ADDRESS__ADDR_IPV4 && ip->ipv4.len == 4) {
        address.family = AddressFamily::kIpv4;
        std::copy_n(ip->ipv4.data, 4, address.ip.begin());
        vyx_sdk_remember_public_addr(address);
    } else if (ip && ip->addr_case == VYXP__BASE__ADDRESS__ADDR_IPV6 && ip->ipv6.len == 16) {
        address.family = AddressFamily::kIpv6;
        std::copy_n(ip->ipv6.data, 16, address.ip.begin());
        vyx_sdk_remember_public_addr(address);
    } else if (ip && (ip->addr_case == VYXP__BASE__ADDRESS__ADDR_IPV4 ||
                      ip->addr_case == VYXP__BASE__ADDRESS__ADDR_IPV6)) {
        VYX_DEBUG("ignore mts get public addr response, unsupport addr length, conn=%d, server=%s",
                  session->conn_id, server.c_str());
    } else {
        VYX_DEBUG("ignore mts get public addr response, unsupport addr type, conn=%d, server=%s",
                  session->conn_id, server.c_str());
    }
    if (session->state == kMtsConnected) {
        const auto groups = session->groups.begin();
        if (std::all_of(groups, groups + session->group_count,
                        [](const MtsGroup& g) { return g.public_answered; })) {
            _vyxc_conn_service_close_session(*session, 0);
        }
    }
    return 0;
}

int _vyxc_conn_service_mts_connect_response_proc(const vyx_sock_addr_t& from, ByteView data) {
    const std::string server = host_text_of(from);
    const auto answer = _vyxc_unpack_mts_connect_resp(data);
    if (!answer) {
        VYX_ERROR("parse mts connect response failed, ret=%d, len=%d, server=%s", VYXC_ERR_PARSE_DATA,
                  static_cast<int>(data.size()), server.c_str());
        return VYXC_ERR_PARSE_DATA;
    }
    vyx_conn_session_t* session = session_of_mts_answer(answer->msg_id);
    if (!session) {
        VYX_DEBUG("ignore mts connect response, invalid session, server=%s", server.c_str());
        return 0;
    }
    if (session->state != kMtsConnect) {
        VYX_DEBUG("ignore mts connect response, invalid session status, server=%s", server.c_str());
        return 0;
    }
    VYX_DEBUG("recved mts connect response, conn=%d, server=%s", session->conn_id, server.c_str());
    MtsGroup* group = group_of(*session, from);
    if (!group) {
        VYX_DEBUG("ignore mts connect response, addr does not match server, conn=%d, server=%s",
                  session->conn_id, server.c_str());
        return 0;
    }
    // A refusal answers the request as well: the group is not asked again, and the session waits for a
    // push from the others until its time is up.
    group->connect_answered = true;
    if (answer->has_resp_code && number_of(answer->resp_code) != 0) {
        VYX_ERROR("ignore mts connect response, invalid session status, conn=%d, server=%s", session->conn_id,
                  server.c_str());
    }
    return 0;
}

int _vyxc_conn_service_mts_push_session_proc(const vyx_sock_addr_t& from, ByteView data) {
    const std::string server = host_text_of(from);
    const auto notify = _vyxc_unpack_mts_push_session_ntfy(data);
    if (!notify) {
        VYX_ERROR("parse push session request failed, ret=%d, len=%d, server=%s", VYXC_ERR_PARSE_DATA,
                  static_cast<int>(data.size()), server.c_str());
        return VYXC_ERR_PARSE_DATA;
    }
    if (const int result = _vyxc_conn_service_send_push_session_resp(*notify, &from, nullptr); result < 0) {
        VYX_ERROR("send push session response failed, ret=%d, server=%s", result, server.c_str());
        return result;
    }
    vyx_conn_session_t* session = nullptr;
    for (auto& candidate : service().sessions) {
        // Only from a relay that this session asked: a stranger who knows the id and key gets nothing.
        if (candidate->state == kMtsConnect && notify->uoid_eid && candidate->eid == notify->uoid_eid &&
            link_key_matches(*candidate, *notify) && group_of(*candidate, from)) {
            session = candidate.get();
            break;
        }
    }
    if (!session) {
        VYX_ERROR("ignore mts push session notify, no session matches, server=%s", server.c_str());
        return 0;
    }
    const int conn_id = session->conn_id;
    const int result = _vyxc_conn_service_udp_forward_conn(*session, from, *notify);
    if (result == 0) {
        const auto groups = session->groups.begin();
        if (std::all_of(groups, groups + session->group_count,
                        [](const MtsGroup& g) { return g.public_answered; })) {
            _vyxc_conn_service_close_session(*session, 0);
        } else {
            enter_state(*session, kMtsConnected);
        }
    }
    VYX_DEBUG("recved push session request, conn=%d, session=%d, server=%s", conn_id,
              static_cast<int>(notify->session_id), server.c_str());
    if (result != 0) {
        VYX_DEBUG("push session request proc failed, conn=%d, server=%s, ret=%d", conn_id, server.c_str(),
                  result);
    }
    return result;
}

int _vyxc_conn_service_mts_push_msg_proc(const vyx_sock_addr_t& from, ByteView data) {
    const std::string server = host_text_of(from);
    const auto notify = _vyxc_unpack_mts_push_msg_to_sdk_ntfy(data);
    VYX_INFO("receive mts push msg notify from server=%s", server.c_str());
    if (!notify) {
        VYX_ERROR("parse mts push msg notify failed, ret=%d, len=%d, server=%s", VYXC_ERR_PARSE_DATA,
                  static_cast<int>(data.size()), server.c_str());
        return VYXC_ERR_PARSE_DATA;
    }
    auto code = VYXPMTS__BASE__RESP_CODE__RC_SUCCESS;
    if (vyx_conn_set_relay_over_duration(notify->session_id, server) < 0) {
        VYX_ERROR("vyx mts push msg, but no conn match the session id in msg");
        code = VYXPMTS__BASE__RESP_CODE__RC_ALLOCATE_SESSION_ERROR;
    }
    if (const int result = _vyxc_conn_service_send_push_msg_resp(*notify, code, from); result < 0) {
        VYX_ERROR("send mts push msg response failed, ret=%d, server=%s", result, server.c_str());
        return VYXC_ERR_SEND;
    }
    return 0;
}

int _vyxc_conn_service_udp_conn(vyx_conn_session_t& session, std::string_view host, int port) {
    if (!session.conn) return VYXC_ERR_INVALID_HANDLE;
    const int result = vyx_conn_connect_host(*session.conn, host, port, session.user.c_str(),
                                             session.password.c_str(), session.tcp);
    if (result == 0) {
        VYX_DEBUG("udp conn returned ok, conn=%d", session.conn_id);
        session.conn = ConnRef();
    } else {
        VYX_NOTIFY("udp conn failed, conn=%d, ret=%d", session.conn_id, result);
    }
    return result;
}

}  // namespace vyx
