// Connections found by device id, against a small cloud on loopback and the simulated device: the three
// hand-overs, the fallbacks, the failures the application is told of, and what is left behind.

#include "client/api/connections.h"
#include "client/cloud/cloud_fixture.h"
#include "client/cloud/packets.h"
#include "eid/eid.h"
#include "kernel/clock.h"
#include "kernel/log.h"
#include "pub/settings.h"
#include "wire/message.h"

namespace vyx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- The three hand-overs ----

TEST_F(CloudTest, AUdpRelayCarriesTheLoginAndTheRecordNamesItsServers) {
    const LogCapture log;
    TestDevice device;
    FakeCloud cloud({.device = device.address()});
    use_cloud(cloud);
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(wait_for(conn, "event 1 0"));
    EXPECT_TRUE(cloud.saw("relay udp"));
    EXPECT_TRUE(cloud.saw("mts udp push resp"));
    EXPECT_TRUE(cloud.saw("mts udp public"));
    EXPECT_GE(open(conn, kEchoService, "hello"), 0);
    ASSERT_TRUE(wait_for(conn, "start 0 hello"));

    // The relay's duration limit: it tells the client, which answers it and ends the connection.
    auto notify = make_message<Vyxpmts__Adkp__PushMsgToSDKNtfy>();
    VYX_SET(notify, msg_id, 5u);
    VYX_SET(notify, session_id, kRelaySession);
    Buffer packet;
    ASSERT_GT((pack_packet<Vyxpmts__Adkp__PushMsgToSDKNtfy, kMtsPushMsgNtfy>(notify, packet)), 0);
    cloud.send_from_mts(packet);
    ASSERT_TRUE(eventually([&] { return cloud.saw("mts udp push msg resp"); }));
    ASSERT_TRUE(wait_for(conn, "event 3 -35"));

    vyx_close_conn(conn);
    ASSERT_TRUE(wait_until_gone(conn));
    const auto records = written();
    ASSERT_EQ(records.size(), 1u);
    const auto& record = *records[0];
    EXPECT_EQ(record.connect_result, 4);
    EXPECT_STREQ(record.edk_eid, kDeviceEid);
    EXPECT_STREQ(record.dsidx_eid, "DSIDX1");
    EXPECT_STREQ(record.dms_eid, "DMS1");
    EXPECT_STREQ(record.mts_eid, "MTS1");
    EXPECT_EQ(address_text(record.adk_relay_ip), "203.0.113.7");
    EXPECT_EQ(record.adk_relay_port, 4321u);
    EXPECT_EQ(address_text(record.edk_relay_ip), "198.51.100.2");
    EXPECT_EQ(record.edk_relay_port, 5000u);

    // Every level is written, and neither the password nor the link key is in it.
    EXPECT_THAT(log.text(), HasSubstr("recved push session request"));
    EXPECT_THAT(log.text(), Not(HasSubstr(kPassword)));
    EXPECT_THAT(log.text(), Not(HasSubstr(kLinkKey)));
}

TEST_F(CloudTest, ATcpRelayCarriesTheLoginAndCutsAnIpv6AddressAtItsLastColon) {
    const LogCapture log;
    TestDevice device({.relay_framing = true});
    FakeCloud cloud({.device = device.address(),
                     .dms_protocol = VYXPDMS__BASE__CONN_PROTOCOL__CONN_PROTOCOL_TCP,
                     .public_v6 = true});
    use_cloud(cloud);
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(wait_for(conn, "event 1 0"));
    EXPECT_TRUE(cloud.saw("mts tcp push resp"));
    EXPECT_FALSE(cloud.saw("mts udp connect"));
    EXPECT_GE(open(conn, kEchoService, "hello"), 0);
    ASSERT_TRUE(wait_for(conn, "start 0 hello"));
    vyx_close_conn(conn);
    ASSERT_TRUE(wait_until_gone(conn));
    const auto records = written();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->connect_result, 3);
    EXPECT_EQ(address_text(records[0]->adk_relay_ip), "2001:db8::7");
    EXPECT_THAT(log.text(), Not(HasSubstr(kPassword)));
    EXPECT_THAT(log.text(), Not(HasSubstr(kLinkKey)));
}

TEST_F(CloudTest, ASearchAnswerFromTheDeviceHandsOverTheLan) {
    TestDevice device;
    FakeCloud cloud({.device = device.address(), .mts_pushes = false, .lan = true});
    use_cloud(cloud);
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(wait_for(conn, "event 1 0"));
    EXPECT_TRUE(cloud.saw("lan search"));
    EXPECT_FALSE(cloud.saw("relay udp"));
    vyx_close_conn(conn);
    ASSERT_TRUE(wait_until_gone(conn));
    const auto records = written();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->connect_result, 2);
}

// ---- Servers over TCP ----

TEST_F(CloudTest, TransModeThreeFallsBackToTcpWhenUdpIsBlocked) {
    g_vyx_trans_mode = kTransUdpThenTcp;
    TestDevice device({.relay_framing = true});
    FakeCloud cloud({.device = device.address(), .udp_silent = true});
    use_cloud(cloud);
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(with_time([&] { return cloud.saw("dsidx tcp"); }));
    ASSERT_TRUE(wait_for(conn, "event 1 0"));
    EXPECT_TRUE(cloud.saw("dsidx udp") == false);  // silent servers note nothing
    EXPECT_TRUE(cloud.saw("dms tcp"));
    EXPECT_TRUE(cloud.saw("mts tcp connect"));
}

TEST_F(CloudTest, TransModeTwoAndConnectFlagFourGoOverTcpFromTheStart) {
    for (const bool mode_two : {true, false}) {
        // Named in each assertion: a scoped trace keeps room of its own beyond the leak check.
        const char* const what = mode_two ? "trans mode 2" : "flag 4";
        g_vyx_trans_mode = mode_two ? kTransTcp : kTransUdp;
        TestDevice device({.relay_framing = true});
        FakeCloud cloud({.device = device.address()});
        use_cloud(cloud);
        const int conn = connect_by_id(kDeviceEid, mode_two ? 0 : 4);
        ASSERT_GE(conn, 0) << what;
        ASSERT_TRUE(wait_for(conn, "event 1 0")) << what;
        EXPECT_FALSE(cloud.saw("dms udp")) << what;
        EXPECT_TRUE(cloud.saw("dms tcp")) << what;
        EXPECT_TRUE(cloud.saw("mts tcp connect")) << what;
        vyx_close_conn(conn);
        ASSERT_TRUE(wait_until_gone(conn)) << what;
    }
}

TEST_F(CloudTest, FlagFourRefusesADeviceWithoutTcp) {
    TestDevice device;
    FakeCloud cloud(
        {.device = device.address(), .dms_protocol = VYXPDMS__BASE__CONN_PROTOCOL__CONN_PROTOCOL_UDP});
    use_cloud(cloud);
    const int conn = connect_by_id(kDeviceEid, 4);
    ASSERT_TRUE(wait_for(conn, "event 1 -40"));
    EXPECT_FALSE(cloud.saw("mts tcp connect"));
    vyx_close_conn(conn);
    ASSERT_TRUE(wait_until_gone(conn));
}

// ---- Finding the device ----

TEST_F(CloudTest, AnIdWithoutRegionIsFoundInAnotherRegion) {
    TestDevice device;
    FakeCloud here({.device = device.address(), .dsidx_knows = false}, "127.0.0.1");
    FakeCloud there({.device = device.address()}, "127.0.0.5");
    auto table = make_region_table(2);
    ASSERT_TRUE(table);
    fill_dsidx(table->items[0], 100, "HERE", "127.0.0.1", here.dsidx_udp_port(), here.dsidx_tcp_port());
    fill_dsidx(table->items[1], 200, "THERE", "127.0.0.5", there.dsidx_udp_port(), there.dsidx_tcp_port());
    table->current = 0;
    DirectoryAccess().replace(std::move(*table));
    const std::string eid = eid_encode(200, 0, 7);
    ASSERT_EQ(region_of(eid), 0);
    const int conn = connect_by_id(eid.c_str());
    ASSERT_GE(conn, 0);
    // The current region first, which knows nothing; then every region.
    ASSERT_TRUE(with_time([&] { return there.saw("mts udp connect"); }));
    ASSERT_TRUE(wait_for(conn, "event 1 0"));
    EXPECT_TRUE(there.saw("relay udp"));
    EXPECT_GE(here.count("dsidx udp"), 2);
    EXPECT_FALSE(here.saw("dms udp"));
    vyx_close_conn(conn);
    ASSERT_TRUE(wait_until_gone(conn));
}

TEST_F(CloudTest, AnOfflineDeviceAndSilentServersEndTheConnect) {
    TestDevice device;
    {
        FakeCloud cloud({.device = device.address(), .dsidx_knows = false});
        use_cloud(cloud);
        const int conn = connect_by_id();
        ASSERT_TRUE(wait_for(conn, "event 1 -27"));
    }
    FakeCloud cloud({.device = device.address(), .dsidx_silent = true});
    use_cloud(cloud);
    const int conn = connect_by_id();
    ASSERT_TRUE(eventually([&] { return cloud.saw("dsidx udp"); }));
    vyx_clock_shift(9000);
    ASSERT_FALSE(eventually_briefly([&] { return !calls(conn).empty(); }));
    ASSERT_TRUE(with_time([&] { return !calls(conn).empty(); }, 3));
    EXPECT_EQ(calls(conn), std::vector<std::string>{"event 1 -8"});
    // A relay that never pushes ends the same way, from state 4.
    FakeCloud quiet({.device = device.address(), .mts_pushes = false});
    use_cloud(quiet);
    const int relayless = connect_by_id();
    // The clock has moved on beyond the rest of the first connection's id, which this one may reuse.
    const size_t before = calls(relayless).size();
    ASSERT_TRUE(eventually([&] { return quiet.saw("mts udp connect"); }));
    ASSERT_TRUE(with_time([&] { return calls(relayless).size() > before; }, 12));
    EXPECT_EQ(calls(relayless).back(), "event 1 -8");
}

// ---- Closes and the end of the service ----

TEST_F(CloudTest, ACloseInEveryStateIsClean) {
    TestDevice device;
    // Where the session waits: for the dsidx, the dms, the mts, and for the remaining public addresses.
    const std::pair<FakeCloudOptions, const char*> cases[] = {
        {{.device = device.address(), .dsidx_silent = true}, "dsidx udp"},
        {{.device = device.address(), .mts_pushes = false}, "mts udp connect"},
    };
    for (const auto& [options, waits_after] : cases) {
        FakeCloud cloud(options);
        use_cloud(cloud);
        const int conn = connect_by_id();
        ASSERT_GE(conn, 0);
        ASSERT_TRUE(eventually([&] { return cloud.saw(waits_after); }));
        vyx_close_conn(conn);
        ASSERT_TRUE(wait_until_gone(conn));
        EXPECT_TRUE(calls(conn).empty());
    }
}

}  // namespace
}  // namespace vyx::test
