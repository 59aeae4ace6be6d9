// Connections found by device id, against a small cloud on loopback and the simulated device: the three
// hand-overs, the fallbacks, the failures the application is told of, and what is left behind.

#include "client/api/connections.h"
#include "client/cloud/conn_service.h"
#include "client/cloud/fake_cloud.h"
#include "client/cloud/packets.h"
#include "client/cloud/service.h"
#include "client/worker/client_worker.h"
#include "client/worker/directory.h"
#include "eid/eid.h"
#include "kernel/bytes.h"
#include "kernel/clock.h"
#include "kernel/config.h"
#include "kernel/log.h"
#include "kernel/memory.h"
#include "net/loopback.h"
#include "net/resolver.h"
#include "pub/settings.h"
#include "udt/api.h"
#include "vyxtp/conn/conn_fixture.h"
#include "vyxtp/conn/conn_statistics.h"
#include "wire/message.h"

namespace vyx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kDeviceEid = "12134000001P";

uint16_t region_of(const std::string& eid) {
    EidRecord record{};
    EXPECT_EQ(eid_parse(&record, eid.c_str()), EidCode::valid);
    return static_cast<uint16_t>(record.region_code);
}

void fill_dsidx(vyx_region_t& region, uint16_t code, const char* name, const char* host, uint16_t udp,
                uint16_t tcp) {
    region.code = code;
    region.dsidx_1st.count = 1;
    copy_text(region.dsidx_1st.items[0].name, name);
    copy_text(region.dsidx_1st.items[0].host, host);
    region.dsidx_1st.items[0].port = tcp;
    region.dsidx_1st.items[0].second_port = udp;
}

// The statistics records in the file, with the line feeds that storing escaped taken back.
std::vector<Unpacked<Vyxpadk__Base__ConnStatistics>> records_in(ByteView stored) {
    Bytes bytes;
    for (uint8_t byte : stored) {
        if (byte == '\n' && !bytes.empty()) bytes.pop_back();
        bytes.push_back(byte);
    }
    std::vector<Unpacked<Vyxpadk__Base__ConnStatistics>> records;
    for (ByteReader in(bytes); in.remaining() > 0;) {
        if (in.be32() != 0x00080000u) break;
        const auto body = in.length_prefixed();
        if (!body) break;
        records.push_back(unpack<Vyxpadk__Base__ConnStatistics>(*body));
    }
    return records;
}

std::string address_text(const Vyxp__Base__Address* address) {
    if (!address) return "";
    if (address->addr_case == VYXP__BASE__ADDRESS__ADDR_HOSTNAME && address->hostname)
        return address->hostname;
    return "?";
}

class CloudTest : public ConnTest {
protected:
    void SetUp() override {
        // The fake cloud's servers sit on four loopback hosts, and the kit checks who answers.
        if (!vyx::test::loopback_senders_are_told_apart())
            GTEST_SKIP() << "this platform reports every loopback sender as 127.0.0.1";
        // The reliable-UDP library's records of the loopback peers, the device's and the relay's, are made
        // before the leak check starts.
        use_transport(Transport::kUdt);
        ASSERT_EQ(vyx_net_init(), 0);
        remember_udt_peer("127.0.0.3");
        if (HasFatalFailure()) return;
        // So are the resolver's records of the cloud's host names, which it keeps.
        for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.5"}) {
            vyx_sock_addr_t resolved;
            ASSERT_EQ(vyx_resol_get_addr(resolved, host, 1, 5000), 0);
        }
        ConnTest::SetUp();
        if (HasFatalFailure()) return;
        udt_sockets_ = UDT::socketCount();
        vyx_config_set_path_for_test("");
        vyx_sdk_ctx(kKindAdk).encrypt_type_proc = _vyxc_conn_service_get_dev_encrypt_type;
        ASSERT_EQ(_vyxc_client_worker_start(dir.path().c_str(), nullptr), 0);
        ASSERT_EQ(vyx_conn_statistics_init(dir.path()), 0);
        ASSERT_EQ(_vyxc_conn_service_start(0), 0);
    }
    void TearDown() override {
        _vyxc_conn_service_stop();
        _vyxc_client_worker_stop();
        vyx_conn_statistics_uninit();
        g_vyx_trans_mode = kTransUdp;
        g_udp_blocked = false;
        // The library's collector frees the sockets of the relays and LAN paths once they have rested. A
        // socket whose peer went with the test's relay, its last data unacknowledged, goes only once it
        // has found the peer dead, some 50 s on; the kit's clock is moved on for that.
        EXPECT_TRUE(eventually([&] {
            if (UDT::socketCount() <= udt_sockets_) return true;
            vyx_clock_shift(100);
            return false;
        }));
        ConnTest::TearDown();
    }

    // One region, the device's, whose dsidx is the cloud's.
    static void use_cloud(const FakeCloud& cloud, uint16_t code = region_of(kDeviceEid)) {
        auto table = make_region_table(1);
        ASSERT_TRUE(table);
        fill_dsidx(table->items[0], code, "DSIDX1", "127.0.0.1", cloud.dsidx_udp_port(),
                   cloud.dsidx_tcp_port());
        table->current = 0;
        DirectoryAccess().replace(std::move(*table));
    }

    static int connect_by_id(const char* eid = kDeviceEid, int flags = 0) {
        return vyx_connect_by_quelbrix(eid, kUser, kPassword, 0, flags);
    }

    // Steps the clock on, a second at a time, until the condition holds.
    [[nodiscard]] static bool with_time(const std::function<bool()>& condition, int seconds = 30) {
        for (int i = 0; i < seconds; ++i) {
            if (eventually_briefly(condition)) return true;
            vyx_clock_shift(1000);
        }
        return condition();
    }
    static bool eventually_briefly(const std::function<bool()>& condition) {
        for (int i = 0; i < 20; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::vector<Unpacked<Vyxpadk__Base__ConnStatistics>> written() const {
        const std::string path = dir.path("client_statistics");
        if (!std::filesystem::exists(path)) return {};
        return records_in(as_bytes(read_file(path)));
    }

    TempDir dir;
    size_t udt_sockets_ = 0;
};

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

TEST_F(CloudTest, ThePublicAddressThatAnMtsSawIsOfferedForADirectPath) {
    // Known before: the mts's answer shows by coming in front of it.
    const vyx_sock_addr_t earlier = address("198.51.100.9", 4444);
    const vyx_sock_addr_t seen = address("203.0.113.7", 4321);
    vyx_sdk_remember_public_addr(earlier);
    TestDevice device;
    FakeCloud cloud({.device = device.address()});
    use_cloud(cloud);
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(wait_for(conn, "event 1 0"));
    EXPECT_TRUE(eventually([&] {
        vyx_trans_info_t info;
        EXPECT_EQ(_vyxc_conn_service_get_trans_info(conn, kDeviceEid, info), 0);
        const auto given = std::span(info.candidates).first(static_cast<size_t>(info.candidate_count));
        const auto at = std::ranges::find(given, seen);
        return at != given.end() && std::ranges::find(given, earlier) > at;
    }));
    vyx_close_conn(conn);
    ASSERT_TRUE(wait_until_gone(conn));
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
