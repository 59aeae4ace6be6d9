/*
 * Builds the list of the host's network adapters from getifaddrs, which gives an entry for each
 * address, not for each adapter. adapters() walks those entries once and gathers the ones that
 * share a name into one Adapter, its IP addresses and, on Linux, its hardware address coming from
 * different entries. A last pass then drops the IPv6 addresses that cannot be bound, so an adapter
 * may be listed with no address left.
 */
#include "platform/adapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#ifdef __linux__
#include <netpacket/packet.h>

#include "platform/posix/netlink_addresses.h"
#endif

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/native_socket.h"

namespace vyx::platform {
namespace {

// The reference holds only until the next call, as emplace_back may move the elements.
Adapter& adapter_named(std::vector<Adapter>& adapters, const char* name) {
    const auto found = std::ranges::find(adapters, std::string_view(name), &Adapter::name);
    if (found != adapters.end()) return *found;
    return adapters.emplace_back(Adapter{.name = name});
}

void take_hardware_address([[maybe_unused]] Adapter& adapter, [[maybe_unused]] const sockaddr* address) {
#ifdef __linux__
    if (!address || address->sa_family != AF_PACKET) return;
    sockaddr_ll link;
    std::memcpy(&link, address, sizeof link);
    // An Ethernet address fills 6 of the array's 8 bytes; a longer length is cut to 8.
    const size_t length = std::min<size_t>(link.sll_halen, sizeof link.sll_addr);
    adapter.hardware_address.assign(link.sll_addr, link.sll_addr + length);
#endif
}

// getifaddrs also lists IPv6 addresses that the kernel will not bind yet, and only netlink tells which.
// Where it will not tell, they stay listed, as before.
void leave_out_unbindable([[maybe_unused]] std::vector<Adapter>& adapters) {
#ifdef __linux__
    const auto unbindable = unbindable_ipv6_addresses();
    if (!unbindable || unbindable->empty()) return;
    for (Adapter& adapter : adapters) {
        // The same link-local address may exist on two adapters, so the index must match too. An
        // adapter that has since vanished gives 0, which matches no interface, and keeps its
        // addresses.
        const uint32_t index = if_nametoindex(adapter.name.c_str());
        std::erase_if(adapter.addresses, [&](const vyx_sock_addr_t& address) {
            return address.family == AddressFamily::kIpv6 &&
                   std::ranges::find(*unbindable, InterfaceAddress{index, address.ip}) != unbindable->end();
        });
    }
#endif
}

}  // namespace

std::optional<std::vector<Adapter>> adapters() {
    ifaddrs* first = nullptr;
    if (getifaddrs(&first) != 0) return std::nullopt;
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(first, freeifaddrs);

    constexpr unsigned kUp = IFF_UP | IFF_RUNNING;  // switched on, and with a link
    std::vector<Adapter> result;
    for (const ifaddrs* entry = first; entry; entry = entry->ifa_next) {
        // Both bits must be set: an adapter switched on but without a link is skipped.
        if ((entry->ifa_flags & kUp) != kUp || !entry->ifa_name) continue;
        Adapter& adapter = adapter_named(result, entry->ifa_name);
        take_hardware_address(adapter, entry->ifa_addr);
        append_if_ip(adapter.addresses, entry->ifa_addr);
    }
    leave_out_unbindable(result);
    return result;
}

}  // namespace vyx::platform
