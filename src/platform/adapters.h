#pragma once

#include <optional>
#include <vector>

#include "platform/address.h"

namespace vyx::platform {

// The IPv4 and IPv6 addresses of the adapters that are up, loopback included, with port 0. Nothing when
// the system will not tell.
std::optional<std::vector<vyx_sock_addr_t>> local_addresses();

}  // namespace vyx::platform
