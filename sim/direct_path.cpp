#include "sim/direct_path.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <stdexcept>

#include "kernel/error.h"
#include "kernel/log.h"
#include "udt/hooks.h"
#include "vyxtp/conn/p2p_connor.h"

namespace vyx::sim {
namespace {

// The device's side: its hole punching answers only the client's probes.
constexpr int kDeviceRoleFlag = 1;

// Enough for overlapping attempts of one client; an older one has long timed out.
constexpr size_t kAllottedKept = 8;

// The listener's UDP socket while a port lives: the only one whose foreign datagrams are the
// connector's.
std::atomic<SocketHandle> g_trans_udp = kNoHandle;
VYX_UDT::udt_custom_data_hook_t g_previous_hook = nullptr;

void on_foreign_datagram(SocketHandle socket, const uint8_t* data, int length, const vyx_sock_addr_t& from,
                         int) {
    if (socket == kNoHandle || socket != g_trans_udp.load() || length <= 0) return;
    vyx_p2p_connor_proc_pkg(socket, ByteView(data, static_cast<size_t>(length)), from);
}

void on_task_done(int error, const P2pTaskContext& context, const vyx_sock_addr_t*, SocketHandle) {
    const auto session = context.as<uint32_t>();
    if (error == 0) {
        VYX_LOG(kKindEdk, VYXC_LOG_NOTIFY, "net traversal ok, session=%u", session);
    } else {
        VYX_LOG(kKindEdk, VYXC_LOG_ERROR, "net traversal failed, session=%u, ec=%d, em=%s", session, error,
                vyx_error_msg(error));
    }
}

vyx_sock_addr_t with_port(vyx_sock_addr_t address, uint16_t port) {
    if (address.port == 0) address.port = port;
    return address;
}

bool is_unspecified(const vyx_sock_addr_t& address) {
    return std::ranges::all_of(address.ip, [](uint8_t byte) { return byte == 0; });
}

std::string describe(const AddressList& list) {
    std::string text;
    for (const vyx_sock_addr_t& address : list.view()) {
        if (!text.empty()) text += ",";
        text += platform::host_text(address) + ":" + std::to_string(address.port);
    }
    return text.empty() ? "nothing" : text;
}

}  // namespace

std::optional<vyx_sock_addr_t> parse_endpoint(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto address = platform::parse_address(std::string(text.substr(0, colon)).c_str());
    const std::string_view digits = text.substr(colon + 1);
    uint32_t port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (!address || address->family != AddressFamily::kIpv4 || digits.empty() || error != std::errc() ||
        end != digits.data() + digits.size() || port > 0xFFFF) {
        return std::nullopt;
    }
    address->port = static_cast<uint16_t>(port);
    return address;
}

vyx_socket_ptr listen_udt_over_udp(const vyx_sock_addr_t& address, int backlog, SocketHandle& udp) {
    vyx_socket_ptr datagrams = vyx_socket_open(kDriverSys, address.family, SocketType::kDatagram);
    // Reliable UDP's receive thread blocks on it.
    if (!datagrams || vyx_socket_bind(datagrams.get(), address) != 0 ||
        vyx_socket_set_nonblock(datagrams.get(), false) != 0) {
        return nullptr;
    }
    const SocketHandle handle = vyx_sys_socket_fd(datagrams.get());
    vyx_socket_ptr listener = vyx_socket_open(kDriverUdt, address.family, SocketType::kStream, handle);
    if (!listener) return nullptr;
    // From here on the handle is reliable UDP's, which closes it with its last socket on it.
    datagrams->handle = kNoHandle;
    if (vyx_socket_listen(listener.get(), backlog) != 0) return nullptr;
    udp = handle;
    return listener;
}

void AllottedSessions::add(uint32_t session) {
    if (sessions_.size() == kAllottedKept) sessions_.erase(sessions_.begin());
    sessions_.push_back(session);
}

bool AllottedSessions::contains(uint32_t session) const {
    return std::ranges::find(sessions_, session) != sessions_.end();
}

DirectPathPort::DirectPathPort(DirectPathOptions options, std::string_view eid,
                               const vyx_sock_addr_t& listener, SocketHandle udp)
    : options_(std::move(options)), eid_(eid), udp_(udp), port_(listener.port) {
    if (options_.offer_listener && !is_unspecified(listener)) offer_.candidates.push(listener);
    for (const vyx_sock_addr_t& address : options_.public_addresses) {
        offer_.candidates.push(with_port(address, listener.port));
    }
    for (const vyx_sock_addr_t& address : options_.mapped_addresses) {
        offer_.upnp.push(with_port(address, listener.port));
    }
    SocketHandle none = kNoHandle;
    if (udp == kNoHandle || !g_trans_udp.compare_exchange_strong(none, udp)) {
        throw std::runtime_error("a process has one traversal connector, and another device has it");
    }
    if (vyx_p2p_connor_init() != 0 || vyx_p2p_connor_set_own_eid(eid_) != 0) {
        vyx_p2p_connor_uninit();
        g_trans_udp = kNoHandle;
        throw std::runtime_error("the traversal connector does not start for " + eid_);
    }
    g_previous_hook = VYX_UDT::udt_custom_data_hook.exchange(on_foreign_datagram);
}

DirectPathPort::~DirectPathPort() {
    VYX_UDT::udt_custom_data_hook = g_previous_hook;
    vyx_p2p_connor_uninit();
    g_trans_udp = kNoHandle;
}

int DirectPathPort::answer(int conn_id, const TraversalOffer& peer, TraversalOffer& own,
                           uint32_t& session) const {
    {
        const std::lock_guard guard(lock_);
        own = offer_;
    }
    if (own.candidates.count == 0) {
        report("direct path: session " + std::to_string(conn_id) + " asked, and nothing is offered");
        return VYXC_ERR_PEER_NOT_READY;
    }
    session = vyx_p2p_connor_new_session();
    // A client that may try a mapped port reaches the device by a connect test: nothing is punched.
    const bool mapped = peer.try_upnp && own.upnp.count > 0;
    if (!mapped) {
        if (vyx_p2p_connor_add_task(session, eid_, on_task_done, P2pTaskContext::of(session),
                                    kDeviceRoleFlag) != 0) {
            return VYXC_ERR_PEER_NO_RESOURCE;
        }
        // The listener has IPv4 only: the client's IPv6 candidates have no socket here.
        for (const vyx_sock_addr_t& address : peer.candidates.view()) {
            if (address.family == AddressFamily::kIpv4) {
                vyx_p2p_connor_add_task_addr(session, eid_, udp_, address);
            }
        }
    }
    report("direct path: session " + std::to_string(conn_id) + " asked, traversal " +
           std::to_string(session) +
           (mapped ? " by connect test to " + describe(own.upnp)
                   : " punched towards " + describe(peer.candidates)) +
           ", offered " + describe(own.candidates));
    return 0;
}

void DirectPathPort::offer(vyx_sock_addr_t address, bool mapped) {
    address = with_port(address, port_);
    const std::lock_guard guard(lock_);
    AddressList& list = mapped ? offer_.upnp : offer_.candidates;
    if (std::ranges::find(list.view(), address) == list.view().end()) list.push(address);
}

void DirectPathPort::report(const std::string& line) const {
    if (options_.report) options_.report(line);
}

}  // namespace vyx::sim
