// The addresses of this machine, as the cloud side hands them to servers and devices.
#pragma once

#include <span>
#include <vector>

#include "platform/adapters.h"

namespace vyx {

constexpr int kMaxLocalAddrs = 16;

// The addresses of the adapters that are up, at most `out.size()` of them, with port 0. With a
// `mac_filter` ("00-1a-2b-3c-4d-5e", in either case) only those of the adapter with that hardware
// address. 127.0.0.1 and ::1 are left out unless `keep_loopback`. The number written, or -1 when the
// system will not list its adapters.
int vyx_sdk_get_local_addrs(std::span<vyx_sock_addr_t> out, const char* mac_filter, bool keep_loopback);

// The same choice among given adapters.
int select_local_addrs(const std::vector<platform::Adapter>& adapters, std::span<vyx_sock_addr_t> out,
                       const char* mac_filter, bool keep_loopback);

}  // namespace vyx
