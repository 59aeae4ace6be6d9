// Socket addresses as the protocol compares them and carries them in the handshake.
#pragma once

#include <cstdint>

#include "platform/address.h"

namespace VYX_UDT {

class CIPAddress {
public:
    // Same port and same address bytes: 4 of them for IPv4, 16 for any other version.
    static bool ipcmp(const vyx::vyx_sock_addr_t& addr1, const vyx::vyx_sock_addr_t& addr2,
                      vyx::AddressFamily ver = vyx::AddressFamily::kIpv4);
    // Each group of four address bytes as a little-endian word: ip[0] for IPv4 (ip[1..3] are left as
    // they are), ip[0..3] for IPv6. Sent as big-endian handshake words, each group thus goes out
    // reversed, which is what peers expect.
    static void ntop(const vyx::vyx_sock_addr_t& addr, uint32_t ip[4], vyx::AddressFamily ver);
    // The inverse; the family becomes `ver`, the port stays.
    static void pton(vyx::vyx_sock_addr_t& addr, const uint32_t ip[4], vyx::AddressFamily ver);
};

// 16 for IPv4, 28 for IPv6: the system's address sizes, which the protocol's records still carry.
inline int sockaddr_size(vyx::AddressFamily ver) {
    return ver == vyx::AddressFamily::kIpv4 ? 16 : 28;
}

}  // namespace VYX_UDT
