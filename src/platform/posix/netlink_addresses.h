// What the kernel's routing socket tells of IPv6 addresses and getifaddrs does not: which of them cannot be
// bound yet. Linux only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vyx::platform {

struct InterfaceAddress {
    uint32_t interface = 0;  // the system's index
    std::array<uint8_t, 16> ip{};

    bool operator==(const InterfaceAddress&) const = default;
};

// The IPv6 addresses still in duplicate-address detection, or that failed it. Nothing when the kernel will
// not answer, or answers in a way that cannot be trusted.
std::optional<std::vector<InterfaceAddress>> unbindable_ipv6_addresses();

enum class DumpStep { kMore, kDone, kFailed };

// Reads one datagram of the kernel's answer to the address dump numbered `sequence`, adding the
// unbindable addresses to `found`. Anything cut short or malformed fails the whole answer.
DumpStep read_address_dump(std::span<const uint8_t> datagram, uint32_t sequence,
                           std::vector<InterfaceAddress>& found);

}  // namespace vyx::platform
