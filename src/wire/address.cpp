#include "wire/address.h"

#include <algorithm>

namespace vyx {
namespace {

constexpr size_t kIpv4Size = 4;
constexpr size_t kIpv6Size = 16;

}  // namespace

int vyxtp_decode_addr(ByteView bytes, vyx_sock_addr_t& out) {
    out = {};
    ByteReader in(bytes);
    const auto number = in.be16();
    if (!number) return 0;
    const AddressFamily family{*number};
    if (family != AddressFamily::kIpv4 && family != AddressFamily::kIpv6) return -1;

    const auto port = in.be16();
    const auto ip = in.bytes(family == AddressFamily::kIpv4 ? kIpv4Size : kIpv6Size);
    if (!port || !ip) return 0;

    out.family = family;
    out.port = *port;
    std::ranges::copy(*ip, out.ip.begin());
    return static_cast<int>(bytes.size() - in.remaining());
}

}  // namespace vyx
