#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/address.h"

namespace vyx::platform {

struct Adapter {
    std::string name;
    std::vector<uint8_t> hardware_address;   // empty when the system names none
    std::vector<vyx_sock_addr_t> addresses;  // IPv4 and IPv6, port 0
};

// The adapters that are up, loopback included, in the system's order. Nothing when the system will not tell.
std::optional<std::vector<Adapter>> adapters();

// The addresses of all of them.
std::optional<std::vector<vyx_sock_addr_t>> local_addresses();

}  // namespace vyx::platform
