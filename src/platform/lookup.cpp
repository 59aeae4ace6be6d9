#include "platform/lookup.h"

#include <memory>

#include "platform/native_socket.h"

namespace vyx::platform {

std::vector<vyx_sock_addr_t> lookup_host(const char* host, AddressFamily family) {
    addrinfo hints{};
    hints.ai_family = native(family);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = family == AddressFamily::kNone ? AI_ADDRCONFIG : 0;
    addrinfo* first = nullptr;
    if (getaddrinfo(host, "0", &hints, &first) != 0) return {};
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(first, freeaddrinfo);

    std::vector<vyx_sock_addr_t> addresses;
    for (const addrinfo* result = first; result; result = result->ai_next) {
        append_if_ip(addresses, result->ai_addr);
    }
    return addresses;
}

}  // namespace vyx::platform
