#include "wire/address.h"

#include "support/support.h"

namespace vyx {
namespace {

TEST(WireAddress, Decodes) {
    const vyx_sock_addr_t ipv4 = {AddressFamily::kIpv4, 8080, {192, 168, 1, 2}};
    const vyx_sock_addr_t ipv6 = {
        AddressFamily::kIpv6, 443, {0x20, 1, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}};
    const struct {
        const char* hex;
        int consumed;
        vyx_sock_addr_t address;
    } cases[] = {
        {"0002 1F90 C0A80102", 8, ipv4},
        {"0002 1F90 C0A80102 0002 0050 0A000001", 8, ipv4},  // the first of a list
        {"0017 01BB 20010DB8 00000000 00000000 00000102", 20, ipv6},
        {"", 0, {}},
        {"00", 0, {}},
        {"0002 1F", 0, {}},
        {"0002 1F90 C0A801", 0, {}},
        {"0017 01BB 20010DB8 00000000 00000000 000001", 0, {}},
        {"000A 1F90 C0A80102", -1, {}},  // the host's number for IPv6, not the wire's
        {"0200", -1, {}},                // the family is judged before the length
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        vyx_sock_addr_t address = ipv6;
        address.scope = 3;
        EXPECT_EQ(vyxtp_decode_addr(test::hex(c.hex), address), c.consumed);
        EXPECT_EQ(address, c.address);
    }
}

}  // namespace
}  // namespace vyx
