#pragma once

#include <vector>

#include "platform/address.h"

namespace vyx::platform {

// The system's name look-up, which may block for many seconds. The addresses have port 0, and there are
// none on failure. AddressFamily::kNone asks for the families that this machine has addresses of.
std::vector<vyx_sock_addr_t> lookup_host(const char* host, AddressFamily family);

}  // namespace vyx::platform
