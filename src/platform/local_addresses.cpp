#include "platform/adapters.h"

namespace vyx::platform {

std::optional<std::vector<vyx_sock_addr_t>> local_addresses() {
    const auto all = adapters();
    if (!all) return std::nullopt;
    std::vector<vyx_sock_addr_t> addresses;
    for (const Adapter& adapter : *all) {
        addresses.insert(addresses.end(), adapter.addresses.begin(), adapter.addresses.end());
    }
    return addresses;
}

}  // namespace vyx::platform
