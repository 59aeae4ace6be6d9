#include "client/lan/broadcast.h"

#include <algorithm>
#include <new>
#include <utility>

#include "kernel/error.h"
#include "kernel/log.h"
#include "platform/error.h"

namespace vyx {
namespace {

constexpr size_t kMaxMacLength = 255;
constexpr int kListenBacklog = 10;
// A device that connects to answer sends at once; the worker waits this long for it, in steps.
constexpr int kTcpReadPolls = 50;
constexpr int kTcpReadPollMs = 10;
// Datagrams read in one call, so that a burst of answers to a range scan drains without starving the
// worker's other sockets.
constexpr int kReadsPerCall = 32;
// Longer than any one wait of the client worker.
constexpr int kPollEndWaitMs = 1000;

bool is_link_local(const vyx_sock_addr_t& address) {
    return address.family == AddressFamily::kIpv6 && address.ip[0] == 0xfe && (address.ip[1] & 0xc0) == 0x80;
}

bool holds(const std::vector<vyx_broadcast_socket_t>& list, const vyx_socket_t* socket) {
    return std::ranges::any_of(list, [&](const auto& entry) { return entry.socket.get() == socket; });
}

void udp_read_proc(vyx_socket_t* socket, void* user) {
    auto& set = *static_cast<vyx_broadcast_t*>(user);
    for (int i = 0; i < kReadsPerCall; ++i) {
        std::array<uint8_t, kBroadcastBufferSize> buffer;
        vyx_sock_addr_t from;
        int received;
        vyx_broadcast_handler_t handler;
        {
            Lock lock(set.lock);
            // A socket closed meanwhile is only compared, never used: the set may have been torn down.
            if (!holds(set.udp, socket)) return;
            received = vyx_socket_recvfrom(socket, buffer, from, 0);
            handler = set.handler;
        }
        if (received == 0) return;
        // A datagram too long for the buffer is dropped, and the next one read.
        if (received > 0 && handler)
            handler(set, ByteView(buffer.data(), static_cast<size_t>(received)), from, false);
    }
}

void tcp_accept_proc(vyx_socket_t* socket, void* user) {
    auto& set = *static_cast<vyx_broadcast_t*>(user);
    vyx_sock_addr_t peer;
    vyx_socket_ptr accepted;
    {
        Lock lock(set.lock);
        if (!holds(set.tcp, socket)) return;
        accepted = vyx_socket_accept(socket, &peer);
    }
    if (!accepted) return;
    // Without the lock, so that sends from the application's threads go on meanwhile.
    for (int i = 0; i < kTcpReadPolls; ++i) {
        bool readable = false;
        if (vyx_socket_poll(accepted.get(), &readable, nullptr, kTcpReadPollMs) != 0) break;
    }
    std::array<uint8_t, kBroadcastBufferSize> buffer;
    const int received = vyx_socket_recv(accepted.get(), buffer, 0);
    vyx_broadcast_handler_t handler;
    {
        Lock lock(set.lock);
        handler = set.handler;
    }
    if (received > 0 && handler)
        handler(set, ByteView(buffer.data(), static_cast<size_t>(received)), peer, true);
}

// The sockets are closed when this returns, and their port can be bound again: a wait of the worker
// that began before they were taken off its list keeps them alive until it ends.
void close_socks(vyx_broadcast_t& set) {
    Lock lock(set.lock);
    bool closed = false;
    for (auto* list : {&set.udp, &set.tcp}) {
        for (auto& entry : *list) {
            if (set.serv) vyx_serv_del_socket(*set.serv, entry.socket.get());
        }
        closed = closed || !list->empty();
        list->clear();
    }
    if (closed && set.serv && !vyx_serv_wait_polls_done(*set.serv, kPollEndWaitMs)) {
        VYX_WARNING("search service, the worker still waits on closed sockets");
    }
}

vyx_socket_ptr create_udp_sock(vyx_broadcast_t& set, const vyx_sock_addr_t& local) {
    vyx_socket_ptr socket = vyx_socket_open_sys(local.family, SocketType::kDatagram);
    if (!socket) {
        VYX_ERROR("search service sys socket create fail, errno=%d", platform::last_error());
        return nullptr;
    }
    if (vyx_socket_bind(socket.get(), local) != 0) {
        VYX_ERROR("search service, socket bind fail, errno=%d", platform::last_error());
        return nullptr;
    }
    // IPv6 has no broadcast; its sockets only send to single addresses.
    if (local.family == AddressFamily::kIpv4 &&
        platform::socket_set_option(vyx_sys_socket_fd(socket.get()), platform::SocketOption::kBroadcast, 1) !=
            0) {
        VYX_ERROR("search service, sys socket set opt broadcast fail, errno=%d", platform::last_error());
        return nullptr;
    }
    if (vyx_serv_add_socket(*set.serv, socket.get(), {.on_read = udp_read_proc, .user = &set}) != 0) {
        VYX_ERROR("search service, net service add fail, errno=%d", platform::last_error());
        return nullptr;
    }
    return socket;
}

vyx_socket_ptr create_tcp_sock(vyx_broadcast_t& set, const vyx_sock_addr_t& local) {
    vyx_socket_ptr socket = vyx_socket_open_sys(local.family, SocketType::kStream);
    if (!socket) {
        VYX_ERROR("search sercvice tcp sys socket create fail, errno=%d", platform::last_error());
        return nullptr;
    }
    if (vyx_socket_bind(socket.get(), local) != 0) {
        VYX_ERROR("search service tcp bind fail, errno=%d", platform::last_error());
        return nullptr;
    }
    if (vyx_socket_listen(socket.get(), kListenBacklog) != 0) {
        VYX_ERROR("search service tcp listen fail, errno=%d", platform::last_error());
        return nullptr;
    }
    if (vyx_serv_add_socket(*set.serv, socket.get(), {.on_read = tcp_accept_proc, .user = &set}) != 0) {
        VYX_ERROR("search service tcp add net service fail, errno=%d", platform::last_error());
        return nullptr;
    }
    return socket;
}

// The first socket that cannot be made empties the whole set.
template <class Create>
int create_socks(vyx_broadcast_t& set, const std::vector<vyx_sock_addr_t>& addrs,
                 std::vector<vyx_broadcast_socket_t>& list, Create create) {
    for (const vyx_sock_addr_t& address : addrs) {
        vyx_sock_addr_t local = address;
        local.port = set.local_port;
        vyx_socket_ptr socket = create(set, local);
        if (!socket) {
            close_socks(set);
            return VYXC_ERR_CREATE_SOCKET;
        }
        list.push_back({address, std::move(socket)});
    }
    return 0;
}

// By numeric host and interface: two adapters may carry one address, which binds once, but one link-local
// address on two links is two addresses, each bound on its own link.
std::vector<vyx_sock_addr_t> distinct(const std::vector<vyx_sock_addr_t>& addrs) {
    std::vector<vyx_sock_addr_t> kept;
    for (const vyx_sock_addr_t& address : addrs) {
        const bool seen = std::ranges::any_of(kept, [&](const vyx_sock_addr_t& other) {
            return other.family == address.family && other.ip == address.ip && other.scope == address.scope;
        });
        if (!seen) kept.push_back(address);
    }
    return kept;
}

}  // namespace

int vyx_broadcast_init(vyx_broadcast_t& set, vyx_serv_t* serv, uint16_t local_port, const char* adapter_mac,
                       vyx_broadcast_handler_t handler) {
    if (!serv || !handler) return VYXC_ERR_INVALID_PARAM;
    Lock lock(set.lock);
    vyx_broadcast_uninit(set);
    set.serv = serv;
    set.handler = handler;
    set.local_port = local_port;
    set.adapter_mac = std::string(adapter_mac ? adapter_mac : "").substr(0, kMaxMacLength);
    return vyx_broadcast_update_socks(set, false);
}

void vyx_broadcast_uninit(vyx_broadcast_t& set) {
    Lock lock(set.lock);
    close_socks(set);
    set.serv = nullptr;
    set.handler = nullptr;
    set.local_port = 0;
    set.adapter_mac.clear();
    set.addrs.clear();
}

int vyx_broadcast_update_socks(vyx_broadcast_t& set, bool force) try {
    Lock lock(set.lock);
    if (!set.serv) return VYXC_ERR_NOT_READY;
    std::array<vyx_sock_addr_t, kMaxLocalAddrs> found;
    const int count = vyx_sdk_get_local_addrs(found, set.adapter_mac.c_str(), true);
    if (count < 1) return 0;
    std::vector<vyx_sock_addr_t> addrs(found.begin(), found.begin() + count);
    if (!force && addrs == set.addrs) return 0;
    close_socks(set);
    // Forgotten until the sockets are made, so that a set left empty by a failure (an address still
    // being checked by the system, a port taken) is built again at the next check, changed or not.
    set.addrs.clear();
    const std::vector<vyx_sock_addr_t> kept = distinct(addrs);
    if (const int result = create_socks(set, kept, set.udp, create_udp_sock); result != 0) {
        VYX_ERROR("search service, broadcast create socks fail, ret=%d", result);
        return result;
    }
    if (const int result = create_socks(set, kept, set.tcp, create_tcp_sock); result != 0) {
        VYX_ERROR("search service, tcp broadcast create socks fail, ret=%d", result);
        return result;
    }
    set.addrs = std::move(addrs);
    return 0;
} catch (const std::bad_alloc&) {
    close_socks(set);
    return VYXC_ERR_NO_MEMORY;
}

int vyx_broadcast_send_broadcast(vyx_broadcast_t& set, ByteView data, uint16_t port) {
    vyx_sock_addr_t to{.family = AddressFamily::kIpv4, .port = port};
    std::fill_n(to.ip.begin(), 4, uint8_t{0xff});
    return vyx_broadcast_send_to(set, data, to);
}

int vyx_broadcast_send_to(vyx_broadcast_t& set, ByteView data, const vyx_sock_addr_t& to) {
    Lock lock(set.lock);
    bool sent = false;
    for (const auto& entry : set.udp) {
        if (entry.local.family != to.family) continue;
        vyx_sock_addr_t target = to;
        // A link-local address without its interface goes out of each socket's own.
        if (target.scope == 0 && is_link_local(target) && is_link_local(entry.local)) {
            target.scope = entry.local.scope;
        }
        if (vyx_socket_sendto(entry.socket.get(), data, target, 0) == static_cast<int>(data.size()))
            sent = true;
    }
    return sent ? 0 : VYXC_ERR_SEND;
}

size_t vyx_broadcast_udp_count(vyx_broadcast_t& set) {
    Lock lock(set.lock);
    return set.udp.size();
}

size_t vyx_broadcast_tcp_count(vyx_broadcast_t& set) {
    Lock lock(set.lock);
    return set.tcp.size();
}

}  // namespace vyx
