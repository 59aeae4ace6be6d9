// The port-mapping manager where no gateway answers; its work with a real one is in
// upnp_gateway_test.cpp.
#include "net/upnp.h"

#include "net/loopback.h"

namespace vyx::test {
namespace {

// The network layer is started for the sockets that the search makes.
using UpnpManager = NetTest;

TEST(UpnpExternalAddress, OnlyAUsableIpv4AddressCounts) {
    const struct {
        const char* text;
        const char* parsed;  // null: none
    } cases[] = {
        {"11.0.0.77", "11.0.0.77"},   {"", nullptr},
        {"0.0.0.0", nullptr},  // what a gateway without an outside link often says
        {"11.0.0", nullptr},          {"11.0.0.256", nullptr},
        {" 11.0.0.77", nullptr},      {"11.0.0.77 ", nullptr},
        {"2001:db8::1", nullptr},  // no mapping of this kind has one
        {"gateway.example", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = vyx_upnp_parse_external_ip(c.text);
        if (!c.parsed) {
            EXPECT_FALSE(address.has_value());
            continue;
        }
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(platform::host_text(*address), c.parsed);
        EXPECT_EQ(address->port, 0);
    }
}

TEST_F(UpnpManager, AsksHarmlesslyBeforeItStartsAndAfterItStops) {
    LeakCheck leaks;
    EXPECT_EQ(vyx_upnp_add_port(40001), -1);
    EXPECT_FALSE(vyx_upnp_get_mapped_addr(40001));
    vyx_upnp_request_update();
    vyx_upnp_uninit();

    ASSERT_EQ(vyx_upnp_init("camera"), 0);
    vyx_upnp_uninit();
    EXPECT_EQ(vyx_upnp_add_port(40001), -1);
    EXPECT_FALSE(vyx_upnp_get_mapped_addr(40001));
}

TEST_F(UpnpManager, WithoutAGatewayMapsNothing) {
    LeakCheck leaks;
    LogCapture log;
    ASSERT_EQ(vyx_upnp_init("camera"), 0);
    EXPECT_EQ(vyx_upnp_add_port(0), -1);
    ASSERT_EQ(vyx_upnp_add_port(40001), 0);
    ASSERT_TRUE(eventually([&] { return log.contains("upnp can not find net device"); }));
    EXPECT_FALSE(vyx_upnp_get_mapped_addr(40001));
    EXPECT_FALSE(vyx_upnp_get_mapped_addr(40002));
    vyx_upnp_uninit();
}

}  // namespace
}  // namespace vyx::test
