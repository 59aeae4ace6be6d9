#include "client/worker/local_addrs.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <string_view>

namespace vyx {
namespace {

constexpr size_t kMacBytes = 6;

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Its first six bytes as "%02x-...", zeros standing in for any it lacks.
bool hardware_address_is(const platform::Adapter& adapter, std::string_view wanted) {
    std::array<uint8_t, kMacBytes> bytes{};
    std::copy_n(adapter.hardware_address.begin(), std::min(kMacBytes, adapter.hardware_address.size()),
                bytes.begin());
    char text[3 * kMacBytes];
    std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return std::ranges::equal(std::string_view(text), wanted, {}, ascii_lower, ascii_lower);
}

bool is_loopback(const vyx_sock_addr_t& address) {
    static constexpr std::array<uint8_t, 16> kIpv4 = {127, 0, 0, 1};
    static constexpr std::array<uint8_t, 16> kIpv6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return (address.family == AddressFamily::kIpv4 && address.ip == kIpv4) ||
           (address.family == AddressFamily::kIpv6 && address.ip == kIpv6);
}

}  // namespace

int select_local_addrs(const std::vector<platform::Adapter>& adapters, std::span<vyx_sock_addr_t> out,
                       const char* mac_filter, bool keep_loopback) {
    const std::string_view filter = mac_filter ? mac_filter : "";
    size_t count = 0;
    for (const platform::Adapter& adapter : adapters) {
        if (!filter.empty() && !hardware_address_is(adapter, filter)) continue;
        for (const vyx_sock_addr_t& address : adapter.addresses) {
            if (count == out.size()) return static_cast<int>(count);
            // Left out before counting, so they take no room from the addresses that others can reach.
            if (!keep_loopback && is_loopback(address)) continue;
            out[count++] = address;
        }
    }
    return static_cast<int>(count);
}

int vyx_sdk_get_local_addrs(std::span<vyx_sock_addr_t> out, const char* mac_filter, bool keep_loopback) try {
    const auto adapters = platform::adapters();
    if (!adapters) return -1;
    return select_local_addrs(*adapters, out, mac_filter, keep_loopback);
} catch (const std::bad_alloc&) {
    return -1;
}

}  // namespace vyx
