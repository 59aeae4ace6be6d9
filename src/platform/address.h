#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vyx {

// The numbers are those of the wire, whatever the host's are.
enum class AddressFamily : uint16_t { kNone = 0, kIpv4 = 2, kIpv6 = 23 };

// A socket address. Only the platform layer ever sees the system's own form of it.
struct vyx_sock_addr_t {
    AddressFamily family = AddressFamily::kNone;
    uint16_t port = 0;             // host order
    std::array<uint8_t, 16> ip{};  // network order; IPv4 fills the first four bytes
    uint32_t scope = 0;            // the interface of a link-local IPv6 address

    bool operator==(const vyx_sock_addr_t&) const = default;
};

namespace platform {

// An IPv4 or IPv6 literal, with port 0. Never looks a name up.
std::optional<vyx_sock_addr_t> parse_address(const char* text);

// The numeric host, without port or scope; empty for an address of no family.
std::string host_text(const vyx_sock_addr_t& address);

}  // namespace platform
}  // namespace vyx
