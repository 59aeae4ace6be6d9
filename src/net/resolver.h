// Host names to addresses. The system's look-up blocks, so it runs on threads of its own and fills a
// cache; callers only ever wait on that cache, for as long as they choose.
#pragma once

#include <cstdint>
#include <string_view>

#include "kernel/thread.h"
#include "platform/address.h"

namespace vyx {

// 0 or -1.
int vyx_resol_init();
void vyx_resol_release();

// 0 or -1. A literal is answered at once; IPv4 is preferred. `limit_ms` counts from the first time
// anyone asked for this name, so a name that never resolved fails quickly later on. The wait also ends
// when `caller` is stopped.
int vyx_resol_get_addr(vyx_sock_addr_t& out, std::string_view host, uint16_t port, int limit_ms,
                       const RunFlag* caller = nullptr);

// 0 when `text` is an IPv4 or IPv6 literal, else -1.
int vyx_resol_parse_ip(vyx_sock_addr_t& out, std::string_view text, uint16_t port);

}  // namespace vyx
