#include "platform/adapters.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <memory>

#include "platform/native_socket.h"

namespace vyx::platform {

std::optional<std::vector<vyx_sock_addr_t>> local_addresses() {
    ifaddrs* first = nullptr;
    if (getifaddrs(&first) != 0) return std::nullopt;
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(first, freeifaddrs);

    constexpr unsigned kUp = IFF_UP | IFF_RUNNING;  // switched on, and with a link
    std::vector<vyx_sock_addr_t> addresses;
    for (const ifaddrs* entry = first; entry; entry = entry->ifa_next) {
        if ((entry->ifa_flags & kUp) == kUp) append_if_ip(addresses, entry->ifa_addr);
    }
    return addresses;
}

}  // namespace vyx::platform
