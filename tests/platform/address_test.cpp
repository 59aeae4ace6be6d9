#include "platform/address.h"

#include "platform/adapters.h"
#include "platform/lookup.h"
#include "support/support.h"

namespace vyx::platform {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::Field;
using ::testing::Optional;

TEST(Address, ParsesAndPrintsLiterals) {
    const struct {
        const char* text;
        AddressFamily family;
        const char* ip;
        const char* printed;
    } cases[] = {
        {"192.168.1.10", AddressFamily::kIpv4, "C0A8010A000000000000000000000000", "192.168.1.10"},
        {"::1", AddressFamily::kIpv6, "00000000000000000000000000000001", "::1"},
        {"2001:DB8:0:0::00A", AddressFamily::kIpv6, "20010DB800000000000000000000000A", "2001:db8::a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = parse_address(c.text);
        ASSERT_TRUE(address);
        EXPECT_EQ(address->family, c.family);
        EXPECT_EQ(test::to_hex(address->ip), c.ip);
        EXPECT_EQ(host_text(*address), c.printed);
    }
    EXPECT_EQ(host_text({}), "");
}

TEST(Address, RefusesWhatIsNoLiteral) {
    for (const char* text : {"", "localhost", "1.2.3", "1.2.3.256", "1.2.3.4:80", "[::1]", "1::2::3"}) {
        EXPECT_FALSE(parse_address(text)) << text;
    }
}

TEST(Lookup, KeepsFamilyAndScope) {
    EXPECT_THAT(lookup_host("127.0.0.1", AddressFamily::kIpv4), Contains(*parse_address("127.0.0.1")));
    EXPECT_TRUE(lookup_host("127.0.0.1", AddressFamily::kIpv6).empty());

    vyx_sock_addr_t scoped = *parse_address("fe80::1");
    scoped.scope = 7;
    EXPECT_THAT(lookup_host("fe80::1%7", AddressFamily::kIpv6), Contains(scoped));
}

TEST(Adapters, ListLoopbackAndOnlyIpAddresses) {
    const auto addresses = local_addresses();
    EXPECT_THAT(addresses, Optional(Contains(*parse_address("127.0.0.1"))));
    EXPECT_THAT(addresses,
                Optional(Each(Field(&vyx_sock_addr_t::family, ::testing::Ne(AddressFamily::kNone)))));
}

}  // namespace
}  // namespace vyx::platform
