/*
 * Compares socket addresses and converts their bytes to and from 32-bit words, by shifts, so the
 * host's byte order does not matter.
 */
#include "udt/ip_address.h"

#include <algorithm>

namespace VYX_UDT {
namespace {

size_t address_bytes(vyx::AddressFamily ver) {
    return ver == vyx::AddressFamily::kIpv4 ? 4 : 16;
}

}  // namespace

bool CIPAddress::ipcmp(const vyx::vyx_sock_addr_t& addr1, const vyx::vyx_sock_addr_t& addr2,
                       vyx::AddressFamily ver) {
    const size_t bytes = address_bytes(ver);
    // The addresses' own family fields are not consulted; `ver` alone decides how many bytes
    // count.
    return addr1.port == addr2.port &&
           std::equal(addr1.ip.begin(), addr1.ip.begin() + bytes, addr2.ip.begin());
}

void CIPAddress::ntop(const vyx::vyx_sock_addr_t& addr, uint32_t ip[4], vyx::AddressFamily ver) {
    const size_t words = address_bytes(ver) / 4;
    for (size_t i = 0; i < words; ++i) {
        const uint8_t* group = addr.ip.data() + 4 * i;
        ip[i] = uint32_t{group[0]} | uint32_t{group[1]} << 8 | uint32_t{group[2]} << 16 |
                uint32_t{group[3]} << 24;
    }
}

void CIPAddress::pton(vyx::vyx_sock_addr_t& addr, const uint32_t ip[4], vyx::AddressFamily ver) {
    const size_t words = address_bytes(ver) / 4;
    addr.family = ver;
    for (size_t i = 0; i < words; ++i) {
        // For IPv4 only bytes 0 to 3 are written; later ones keep their old values.
        for (size_t b = 0; b < 4; ++b) addr.ip[4 * i + b] = static_cast<uint8_t>(ip[i] >> (8 * b));
    }
}

}  // namespace VYX_UDT
