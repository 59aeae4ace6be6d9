// The trans port: one UDP port per address family, shared by reliable UDP, the cloud's server packets
// and the LAN, and the dispatch of the datagrams on it that reliable UDP does not own.

#include <algorithm>
#include <new>

#include "client/cloud/conn_service.h"
#include "client/cloud/packets.h"
#include "client/cloud/service.h"
#include "client/worker/client_worker.h"
#include "client/worker/local_addrs.h"
#include "kernel/error.h"
#include "kernel/owned.h"
#include "net/resolver.h"
#include "net/udt_driver.h"
#include "net/upnp.h"
#include "platform/thread.h"
#include "udt/hooks.h"
#include "vyxtp/conn/p2p_connor.h"

namespace vyx {
namespace {

constexpr size_t kMaxPublicAddrs = 8;
// How long a stop waits for the worker to free the exchanges that were under way and to raise the
// events: a pass of the worker may be in the statistics upload's resolution of a server's host, which
// takes up to 5 s.
constexpr int kWorkerWaitMs = 6000;
// The longest that a closed connection on the trans port keeps it for its unsent data.
constexpr int kTransLingerSeconds = 1;
// How often a port that the system chose for IPv4 may turn out to be taken for IPv6.
constexpr int kSharedPortTries = 8;

struct PublicAddrs {
    vyx_mutex_t lock;
    std::array<vyx_sock_addr_t, kMaxPublicAddrs> items{};
    size_t count = 0;
};

PublicAddrs& public_addrs() {
    return immortal<PublicAddrs>();
}

// The UDP socket and the reliable-UDP socket on it, or neither.
struct FamilySockets {
    vyx_socket_ptr udp, udt;
};

FamilySockets open_family(AddressFamily family, int port) {
    vyx_socket_ptr udp = vyx_socket_open(kDriverSys, family, SocketType::kDatagram);
    if (!udp) return {};
    const vyx_sock_addr_t any{.family = family, .port = static_cast<uint16_t>(port)};
    if (vyx_socket_bind(udp.get(), any) != 0 || vyx_socket_set_nonblock(udp.get(), false) != 0) return {};
    vyx_socket_ptr udt =
        vyx_socket_open(kDriverUdt, family, SocketType::kStream, vyx_sys_socket_fd(udp.get()));
    if (!udt) return {};
    return {std::move(udp), std::move(udt)};
}

// The UDP socket's handle belongs to reliable UDP from the moment a socket of it was bound onto it:
// the library closes it once the last of them is gone.
void let_go(vyx_socket_ptr& udp, vyx_socket_ptr& udt) {
    if (vyx_socket_t* socket = udp.release()) {
        socket->handle = kNoHandle;
        vyx_socket_close(socket);
    }
    udt.reset();
}

// Whether the host can open a socket of the family at all, on a port of the system's choice.
bool family_exists(AddressFamily family) {
    FamilySockets probe = open_family(family, 0);
    const bool exists = probe.udt != nullptr;
    let_go(probe.udp, probe.udt);
    return exists;
}

vyx_socket_t* udp_of(ServiceState& state, AddressFamily family) {
    switch (family) {
        case AddressFamily::kIpv4:
            return state.udp4.get();
        case AddressFamily::kIpv6:
            return state.udp6.get();
        default:
            return nullptr;
    }
}

void route(const vyx_pkg_header_t& header, const vyx_sock_addr_t& from, ByteView data) {
    switch (header.service_type) {
        case PkgService::kDms:
            if (header.type == 32) _vyxc_conn_service_dms_connect_dev_response_proc(from, data, false);
            return;
        case PkgService::kDsidx:
            if (header.type == 1) _vyxc_conn_service_get_dev_dms_response_proc(from, data, false);
            return;
        case PkgService::kMts:
            switch (header.type) {
                case 1:
                    _vyxc_conn_service_mts_get_public_addr_response_proc(from, data);
                    return;
                case 2:
                    _vyxc_conn_service_mts_connect_response_proc(from, data);
                    return;
                case 3:
                    _vyxc_conn_service_mts_push_session_proc(from, data);
                    return;
                case 5:
                    _vyxc_conn_service_mts_push_msg_proc(from, data);
                    return;
                default:
                    return;
            }
        case PkgService::kLan:
            if (header.type == 1) _vyxc_conn_service_search_dev_response_proc(from, data, false);
            return;
        default:
            return;
    }
}

// The connect test and hole punching: both the traversal connector's, which has a lock of its own.
constexpr uint8_t kTraversalType = 3;

bool for_connector(const vyx_pkg_header_t& header) {
    return header.type == kTraversalType &&
           (header.service_type == PkgService::kLan || header.service_type == PkgService::kP2p);
}

void _vyxc_conn_service_udt_custom_data_proc(const vyx_pkg_header_t& header, SocketHandle receiver,
                                             ByteView data, const vyx_sock_addr_t& from) {
    ServiceState& state = service();
    if (from.family != AddressFamily::kIpv4 && from.family != AddressFamily::kIpv6) {
        VYX_ERROR("udt custom data proc, but addr family invalid");
        return;
    }
    const auto from_trans_port = [&] {
        Lock lock(state.socket_lock);
        const vyx_socket_t* udp = udp_of(state, from.family);
        return udp && vyx_sys_socket_fd(udp) == receiver;
    };
    // Not under the session lock: a traversal result goes on into the connection layer, whose locks
    // come before it.
    if (for_connector(header)) {
        Lock lock(state.connector_lock);
        if (from_trans_port()) vyx_p2p_connor_proc_pkg(receiver, data, from);
        return;
    }
    if (!from_trans_port()) return;
    const SessionLock lock;
    route(header, from, data);
}

// The foreign-datagram hook of reliable UDP.
void vyx_sdk_dispatch_base_pkg(SocketHandle receiver, const uint8_t* data, int length,
                               const vyx_sock_addr_t& from, int /*address_length*/) {
    if (!data || length < static_cast<int>(kPkgHeaderSize)) return;
    const ByteView datagram(data, static_cast<size_t>(length));
    const auto header = vyxtp_read_pkg_header(datagram);
    if (!header) return;
    try {
        _vyxc_conn_service_udt_custom_data_proc(*header, receiver, datagram, from);
    } catch (...) {
        // The receive thread must go on for the connections' sake.
        VYX_ERROR("conn service dropped a datagram on an exception");
    }
}

}  // namespace

std::string host_text_of(const vyx_sock_addr_t& address) {
    std::string text = platform::host_text(address);
    return text.substr(0, text.find('%'));
}

bool same_endpoint(const vyx_sock_addr_t& a, const vyx_sock_addr_t& b) {
    return a.family == b.family && a.port == b.port && a.ip == b.ip;
}

bool asked(const std::vector<vyx_sock_addr_t>& list, const vyx_sock_addr_t& from) {
    return std::ranges::any_of(list, [&](const vyx_sock_addr_t& to) { return same_endpoint(to, from); });
}

void note_asked(std::vector<vyx_sock_addr_t>& list, const vyx_sock_addr_t& to) {
    if (to.family == AddressFamily::kNone || asked(list, to)) return;
    try {
        list.push_back(to);
    } catch (const std::bad_alloc&) {
        // Its answer will be ignored, and the state goes on with the others.
    }
}

int resolve_server(vyx_sock_addr_t& out, std::string_view host, uint32_t port) {
    if (host.empty() || port > 0xFFFF) return VYXC_ERR_PARSE_ADDR;
    return vyx_resol_get_addr(out, host, static_cast<uint16_t>(port), 0) == 0 ? 0 : VYXC_ERR_PARSE_ADDR;
}

int _vyxc_conn_service_start(int port, bool every_family) {
    if (port < 0 || port > 0xFFFF) return VYXC_ERR_INVALID_PARAM;
    FamilySockets v4, v6;
    int chosen = port;
    if (port != 0) {
        v4 = open_family(AddressFamily::kIpv4, port);
        v6 = open_family(AddressFamily::kIpv6, port);
        if (every_family && !v4.udt != !v6.udt &&
            family_exists(v4.udt ? AddressFamily::kIpv6 : AddressFamily::kIpv4)) {
            // Someone holds the port on the other family: a port offered to peers that reached this one
            // over one family only would fail them in silence.
            let_go(v4.udp, v4.udt);
            let_go(v6.udp, v6.udt);
            VYX_WARNING("conn service trans port %d is taken on one family", port);
            return VYXC_ERR_CREATE_SOCKET;
        }
    } else {
        // The system's choice for IPv4, which IPv6 then shares: the port that the kit offers must reach
        // it over both. A choice that IPv6 has taken is given back, a few times, before IPv4 goes alone.
        for (int tries = 0; tries < kSharedPortTries && !v6.udt; ++tries) {
            if (v4.udt) let_go(v4.udp, v4.udt);
            v4 = open_family(AddressFamily::kIpv4, 0);
            vyx_sock_addr_t local;
            if (v4.udt && vyx_socket_getsockname(v4.udp.get(), local) != 0) let_go(v4.udp, v4.udt);
            if (!v4.udt) break;
            chosen = local.port;
            v6 = open_family(AddressFamily::kIpv6, chosen);
        }
        if (!v4.udt) {
            v6 = open_family(AddressFamily::kIpv6, 0);
            vyx_sock_addr_t local;
            chosen = v6.udt && vyx_socket_getsockname(v6.udp.get(), local) == 0 ? local.port : 0;
        }
    }
    if (!v4.udt && !v6.udt) {
        VYX_ERROR("conn service open trans port failed, port=%d", port);
        return VYXC_ERR_CREATE_SOCKET;
    }
    // The manager keeps every port it is given until it stops: a reset that had to move to another port
    // leaves the old one mapped until the release.
    if (const int result = vyx_upnp_add_port(static_cast<uint16_t>(chosen)); result != 0) {
        VYX_ERROR("add trans service port upnp session failed, ret=%d, port=%d", result, chosen);
    }
    ServiceState& state = service();
    {
        Lock lock(state.socket_lock);
        state.udp4 = std::move(v4.udp);
        state.udt4 = std::move(v4.udt);
        state.udp6 = std::move(v6.udp);
        state.udt6 = std::move(v6.udt);
        state.trans_port = chosen;
    }
    VYX_UDT::udt_custom_data_hook = vyx_sdk_dispatch_base_pkg;
    _vyxc_client_worker_set_tick_proc(kTickSlotConnService, _vyxc_conn_service_timer_proc);
    return 0;
}

namespace {

// Sessions and sockets go first; the exchanges that were under way are then freed by the worker, whose
// tick stays for that (and, after a reset, to raise the events of the connects that were pending).
void stop_service(bool for_reset) {
    ServiceState& state = service();
    FamilySockets v4, v6;
    {
        Lock dispatch(state.connector_lock);
        {
            Lock lock(state.socket_lock);
            state.trans_port = 0;
            v4 = {std::move(state.udp4), std::move(state.udt4)};
            v6 = {std::move(state.udp6), std::move(state.udt6)};
        }
        // Nothing of a traversal may send from these handles once the system can give them to other
        // sockets, and no datagram that came on them reaches the connector after this.
        for (const vyx_socket_ptr* udp : {&v4.udp, &v6.udp}) {
            if (*udp) vyx_p2p_connor_drop_socket(vyx_sys_socket_fd(udp->get()));
        }
    }
    // Closed outside every lock: the receive thread may be in the hook, waiting for one.
    let_go(v4.udp, v4.udt);
    let_go(v6.udp, v6.udt);

    close_all_sessions(for_reset ? VYXC_ERR_CONNECT_FAILED : 0);
    lan_probe_clear();

    // A full stop first lets the worker raise what is still queued; a reset leaves its events to it.
    if (!for_reset) hold_events(false);
    if (_vyxc_client_worker_serv() &&
        !vyx_wait_until([&] { return !worker_work_pending(!for_reset); }, kWorkerWaitMs)) {
        VYX_WARNING("conn service stop, the client worker did not come round in %d ms", kWorkerWaitMs);
    }
    if (for_reset) return;
    _vyxc_client_worker_set_tick_proc(kTickSlotConnService, nullptr);
    forget_service_records();
}

}  // namespace

void _vyxc_conn_service_stop() {
    stop_service(/*for_reset=*/false);
}

int _vyxc_conn_service_restart(int port, int tries) {
    // The events of the connects that the stop ends wait until the port has been tried: they are not
    // raised inside the caller's own call.
    hold_events(true);
    stop_service(/*for_reset=*/true);
    int result = VYXC_ERR_CREATE_SOCKET;
    for (int i = 0; i < tries && result != 0; ++i) result = _vyxc_conn_service_start(port + i);
    hold_events(false);
    return result;
}

int _vyxc_conn_service_trans_port() {
    ServiceState& state = service();
    Lock lock(state.socket_lock);
    return state.trans_port;
}

int _vyxc_conn_service_udp_sendto(const vyx_sock_addr_t& to, ByteView data) {
    if (to.family != AddressFamily::kIpv4 && to.family != AddressFamily::kIpv6) return VYXC_ERR_INVALID_PARAM;
    ServiceState& state = service();
    Lock lock(state.socket_lock);
    vyx_socket_t* udp = udp_of(state, to.family);
    if (!udp) return VYXC_ERR_INVALID_HANDLE;
    const int sent = vyx_socket_sendto(udp, data, to, 0);
    return sent == static_cast<int>(data.size()) ? 0 : VYXC_ERR_SEND;
}

int _vyxc_conn_service_udp_send_to_server(const vyx_server_entry_t* entry, vyx_sock_addr_t& address,
                                          ByteView data) {
    if (entry) {
        if (const int result = resolve_server(address, entry->host_text(), entry->second_port); result != 0) {
            return result;
        }
    }
    return _vyxc_conn_service_udp_sendto(address, data);
}

int _vyxc_conn_service_tcp_send(vyx_socket_t* socket, ByteView data) {
    if (!socket) return VYXC_ERR_INVALID_HANDLE;
    const int sent = vyx_socket_send(socket, data, 0);
    return sent == static_cast<int>(data.size()) ? 0 : VYXC_ERR_SEND;
}

vyx_socket_ptr trans_udt_socket(AddressFamily family, int conn_id) {
    ServiceState& state = service();
    Lock lock(state.socket_lock);
    vyx_socket_t* udp = udp_of(state, family);
    if (!udp) return nullptr;
    vyx_socket_ptr udt = vyx_socket_open(kDriverUdt, family, SocketType::kStream);
    if (!udt) return nullptr;
    vyx_sdk_set_buffer_sizes(udt.get(), vyx_sdk_ctx(kKindAdk).udt_buffers, conn_id);
    if (vyx_udt_bind_udp(udt.get(), vyx_sys_socket_fd(udp)) != 0) return nullptr;
    // A connection that outlives the port's service would hold the port: a release must be able to
    // give it back, for an init straight after it on the same port.
    if (udt && vyx_udt_set_linger(udt.get(), kTransLingerSeconds) != 0) {
        VYX_WARNING("conn service could not shorten the linger of a relay socket");
    }
    return udt;
}

void vyx_sdk_remember_public_addr(const vyx_sock_addr_t& address) {
    PublicAddrs& addrs = public_addrs();
    Lock lock(addrs.lock);
    const auto end = addrs.items.begin() + static_cast<ptrdiff_t>(addrs.count);
    auto found = std::find(addrs.items.begin(), end, address);
    if (found == end) {
        if (addrs.count < kMaxPublicAddrs) ++addrs.count;
        found = addrs.items.begin() + static_cast<ptrdiff_t>(addrs.count) - 1;
    }
    std::move_backward(addrs.items.begin(), found, found + 1);
    addrs.items[0] = address;
}

int vyx_sdk_get_candidate_addrs(std::span<vyx_sock_addr_t> out) {
    const int port = _vyxc_conn_service_trans_port();
    const int local = std::max(vyx_sdk_get_local_addrs(out, nullptr, false), 0);
    size_t filled = static_cast<size_t>(local);
    for (size_t i = 0; i < filled; ++i) out[i].port = static_cast<uint16_t>(port);
    PublicAddrs& addrs = public_addrs();
    Lock lock(addrs.lock);
    for (size_t i = 0; i < addrs.count && filled < out.size(); ++i) out[filled++] = addrs.items[i];
    return static_cast<int>(filled);
}

int _vyxc_conn_service_get_trans_info(int /*conn*/, std::string_view /*eid*/, TransInfo& out) {
    out = {};
    int port = 0;
    {
        ServiceState& state = service();
        Lock lock(state.socket_lock);
        port = state.trans_port;
        out.udp4 = state.udp4 ? vyx_sys_socket_fd(state.udp4.get()) : kNoHandle;
        out.udp6 = state.udp6 ? vyx_sys_socket_fd(state.udp6.get()) : kNoHandle;
    }
    if (port == 0) return VYXC_ERR_NOT_READY;
    if (const auto mapped = vyx_upnp_get_mapped_addr(static_cast<uint16_t>(port))) {
        out.upnp.push(*mapped);
        VYX_INFO("upnp get mapping %d -> %s:%d", port, platform::host_text(*mapped).c_str(), mapped->port);
    }
    out.candidates.count = static_cast<size_t>(vyx_sdk_get_candidate_addrs(out.candidates.items));
    return 0;
}

}  // namespace vyx
