// Connections found by device id, against a small cloud on loopback and the simulated device: the three
// hand-overs, the fallbacks, the failures the application is told of, what goes on the wire, whose
// answers count, and what is left behind.

#include <cstdio>
#include <initializer_list>

#include "client/api/connections.h"
#include "client/cloud/cloud_fixture.h"
#include "client/cloud/conn_service.h"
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

// The msg_id of a request, which carries a random nonce: the varint behind the body's first key, 08.
uint32_t msg_id_of(const Bytes& packet) {
    uint32_t id = 0;
    for (size_t i = kPkgHeaderSize + 1, shift = 0; i < packet.size() && shift < 32; ++i, shift += 7) {
        id |= static_cast<uint32_t>(packet[i] & 0x7F) << shift;
        if ((packet[i] & 0x80) == 0) break;
    }
    return id;
}

// A varint in the notation of hex().
std::string varint(uint32_t value) {
    std::string text = " ";
    char byte[3];
    for (; value >= 0x80; value >>= 7) {
        std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned>((value & 0x7F) | 0x80));
        text += byte;
    }
    std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned>(value));
    return text + byte + " ";
}

// The four header bytes, the body's length (big-endian), and the body.
Bytes by_hand(std::string_view header, const std::string& body) {
    char length[12];
    std::snprintf(length, sizeof length, " %08X ", static_cast<unsigned>(hex(body).size()));
    return hex(std::string(header) + length + body);
}

// A UDP socket at a given place, to send from as if it were the server there.
vyx_socket_ptr bound_at(const std::string& host, uint16_t port) {
    auto socket = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kDatagram);
    EXPECT_EQ(vyx_socket_bind(socket.get(), address(host, port)), 0) << host << ':' << port;
    return socket;
}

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

    // Every level is written, and neither the password nor the link key is in it. The relayed socket
    // took the kit's buffer sizes before it was put onto the trans port.
    EXPECT_THAT(log.text(), HasSubstr("recved push session request"));
    EXPECT_THAT(log.text(), Not(HasSubstr("buf size failed")));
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
        TransInfo info;
        EXPECT_EQ(_vyxc_conn_service_get_trans_info(conn, kDeviceEid, info), 0);
        const auto given = info.candidates.view();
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

// A name would be looked up with the session lock held, on the client worker: only a numeric intranet
// address is searched.
TEST_F(CloudTest, AnIntranetAddressGivenByNameIsNotSearched) {
    TestDevice device;
    FakeCloud cloud({.device = device.address(), .mts_pushes = false, .lan = true, .lan_host = "localhost"});
    use_cloud(cloud);
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(with_time([&] { return !calls(conn).empty(); }, 12));
    EXPECT_EQ(calls(conn), std::vector<std::string>{"event 1 -8"});
    EXPECT_FALSE(cloud.saw("lan search"));
    vyx_close_conn(conn);
    ASSERT_TRUE(wait_until_gone(conn));
}

// A connect by id that the service refuses is written to the statistics, a null id as any other bad one.
TEST_F(CloudTest, AConnectWithoutAnIdIsRefusedAndRecorded) {
    EXPECT_EQ(vyxc_connect_by_quelbrix(nullptr, kUser, kPassword, 0, 0), VYXC_ERR_INVALID_EID);
    EXPECT_EQ(vyxc_connect_by_quelbrix(kDeviceEid, nullptr, kPassword, 0, 0), VYXC_ERR_INVALID_PARAM);
    const auto records = written();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->connect_result, VYXC_ERR_INVALID_EID);
    EXPECT_EQ(records[1]->connect_result, VYXC_ERR_INVALID_PARAM);
    EXPECT_STREQ(records[1]->edk_eid, kDeviceEid);
}

TEST_F(CloudTest, AnEncryptingDeviceLogsInOverEitherRelay) {
    for (const bool tcp : {false, true}) {
        const char* const what = tcp ? "tcp relay" : "udp relay";
        const LogCapture log;
        TestDevice device({.encrypt_type = kEncryptRsaAes, .relay_framing = tcp});
        // The dms tells how the device encrypts, and the relay pairs only who shows its link key.
        FakeCloud cloud({.device = device.address(),
                         .dms_protocol = tcp ? VYXPDMS__BASE__CONN_PROTOCOL__CONN_PROTOCOL_TCP
                                             : VYXPDMS__BASE__CONN_PROTOCOL__CONN_PROTOCOL_UDP,
                         .encryption_type = kEncryptRsaAes});
        use_cloud(cloud);
        const int conn = connect_by_id();
        ASSERT_GE(conn, 0) << what;
        ASSERT_TRUE(wait_for(conn, "event 1 0")) << what;
        EXPECT_TRUE(cloud.saw(tcp ? "mts tcp push resp" : "relay udp")) << what;
        {
            const ConnRef connection = vyx_conn_get(kKindAdk, conn);
            ASSERT_TRUE(connection) << what;
            EXPECT_EQ(connection->encrypt_type, kEncryptRsaAes) << what;
        }
        EXPECT_GE(open(conn, kEchoService, "hello"), 0) << what;
        ASSERT_TRUE(wait_for(conn, "start 0 hello")) << what;
        vyx_close_conn(conn);
        ASSERT_TRUE(wait_until_gone(conn)) << what;
        EXPECT_THAT(log.text(), Not(HasSubstr(kPassword))) << what;
        EXPECT_THAT(log.text(), Not(HasSubstr(kLinkKey))) << what;
    }
}

// ---- What goes on the wire, and who is believed ----

TEST_F(CloudTest, EveryRequestMatchesBytesWrittenByHand) {
    const char* const mts_hosts[] = {"relay.example"};
    ASSERT_EQ(vyx_set_mts_table(mts_hosts, 6000, 6001), 0);
    vyxc_client_info_t client{};
    client.app_name = "viewer";
    ASSERT_EQ(vyx_conn_statistics_set_client_info(client), 0);
    const std::string eid = " 0C '12134000001P' ";
    for (const bool tcp : {false, true}) {
        const std::string over = tcp ? "tcp" : "udp";
        TestDevice device({.relay_framing = tcp});
        FakeCloud cloud({.device = device.address(), .lan = !tcp});
        use_cloud(cloud);
        directory_set_local_isp(5);
        const int conn = connect_by_id(kDeviceEid, kFlagExcellentMts | (tcp ? kFlagTcp : 0));
        ASSERT_GE(conn, 0) << over;
        ASSERT_TRUE(wait_for(conn, "event 1 0")) << over;
        ASSERT_TRUE(eventually([&] { return cloud.saw("mts " + over + " push resp"); })) << over;

        // The one session is number 0: its dsidx msg_id is a nonce of 8 bits, the others of 16.
        const Bytes dsidx = cloud.packet("dsidx " + over);
        const uint32_t dsidx_id = msg_id_of(dsidx);
        EXPECT_TRUE(dsidx_id > 0 && dsidx_id < 0x100) << dsidx_id;
        EXPECT_EQ(to_hex(dsidx), to_hex(by_hand("01 03 01 01", "08" + varint(dsidx_id) +  // msg_id
                                                                   "12" + eid)))          // uoid_eid_list
            << over;

        const Bytes dms = cloud.packet("dms " + over);
        const uint32_t dms_id = msg_id_of(dms);
        EXPECT_TRUE(dms_id > 0 && dms_id < 0x10000) << dms_id;
        EXPECT_EQ(to_hex(dms), to_hex(by_hand("01 02 20 01",
                                              "08" + varint(dms_id) +            // msg_id
                                                  "12" + eid +                   // uoid_eid
                                                  "18 05" +                      // isp_code
                                                  (tcp ? "20 02" : "20 01") +    // conn_protocol
                                                  "28 01"                        // request_excellent_mts
                                                  "32 19"                        // rmts_list_specified
                                                  "  12 17"                      //  addr
                                                  "    12 0F"                    //   addr
                                                  "      0A 0D 'relay.example'"  //    hostname
                                                  "    18 F0 2E"                 //   udp_port 6000
                                                  "    20 F1 2E")))              //   tcp_port 6001
            << over;

        const Bytes mts = cloud.packet("mts " + over + " connect");
        const uint32_t mts_id = msg_id_of(mts);
        EXPECT_TRUE(mts_id > 0 && mts_id < 0x10000) << mts_id;
        EXPECT_EQ(to_hex(mts), to_hex(by_hand("01 04 02 01",
                                              "08" + varint(mts_id) +              // msg_id
                                                  "12" + eid +                     // uoid_eid
                                                  "1A 15 '0123456789abcdef-link'"  // link_key
                                                  "20 02"                          // role: ADK
                                                  "2A 06 'viewer'")))              // app_name
            << over;
        // The push is answered with its own msg_id and relay session.
        EXPECT_EQ(to_hex(cloud.packet("mts " + over + " push resp")),
                  to_hex(by_hand("01 04 03 02", "08" + varint(mts_id) +  // msg_id
                                                    "10 00"              // resp_code: RC_SUCCESS
                                                    "18 4D")))           // session_id
            << over;
        if (!tcp) {
            EXPECT_EQ(to_hex(cloud.packet("mts udp public")),
                      to_hex(by_hand("01 04 01 01", "08" + varint(mts_id))));
            EXPECT_EQ(to_hex(cloud.packet("lan search")),
                      to_hex(hex("01 07 01 01 00000010  08 00  12 0C '12134000001P'")));
        }
        vyx_close_conn(conn);
        ASSERT_TRUE(wait_until_gone(conn)) << over;
    }
    directory_set_local_isp(0);
}

TEST_F(CloudTest, AnswersFromWhereNoRequestWentAreIgnored) {
    TestDevice device;
    FakeCloud cloud({.device = device.address(), .mts_pushes = false, .lan = true, .held = true});
    use_cloud(cloud);
    const vyx_sock_addr_t client =
        address("127.0.0.1", static_cast<uint16_t>(_vyxc_conn_service_trans_port()));
    // Each place sends the packet to the client, as if it were the server there.
    const auto forge = [&](std::initializer_list<std::pair<std::string, uint16_t>> places,
                           const Buffer& packet) {
        for (const auto& [host, port] : places) {
            const vyx_socket_ptr forger = bound_at(host, port);
            ASSERT_EQ(vyx_socket_sendto(forger.get(), packet, client, 1000), static_cast<int>(packet.size()));
        }
    };
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);

    // A dms answer without a link key would end the connect with -27. Before the dms's own answer comes,
    // it is sent from the dms's port on another host, and from another port on the dms's host.
    ASSERT_TRUE(eventually([&] { return cloud.saw("dms udp"); }));
    auto refusal = make_message<Vyxpdms__Adk__ConnectDevResp>();
    VYX_SET(refusal, msg_id, msg_id_of(cloud.packet("dms udp")));
    refusal.uoid_eid = text_field(kDeviceEid);
    Buffer packet;
    ASSERT_GT((pack_packet<Vyxpdms__Adk__ConnectDevResp, packet_kind::kConnectDevResp>(refusal, packet)), 0);
    const vyx_sock_addr_t dms = cloud.dms_udp();
    forge({{"127.0.0.4", dms.port}, {platform::host_text(dms), 0}}, packet);
    cloud.release();

    // A search answer from another host would hand the connection a path to a trap.
    ASSERT_TRUE(eventually([&] { return cloud.saw("lan search"); }));
    const vyx_socket_ptr trap = bound(SocketType::kDatagram, "127.0.0.4");
    auto lure = make_message<VyxVyxtpAppSearchDeviceResponse>();
    lure.eid = text_field(kDeviceEid);
    VYX_SET(lure, trans_port, uint32_t{local_address(trap).port});
    ASSERT_GT((pack_packet<VyxVyxtpAppSearchDeviceResponse, packet_kind::kSearchDevResp>(lure, packet)), 0);
    forge({{"127.0.0.4", cloud.lan_udp().port}}, packet);
    cloud.release();

    // The real answers win, and the trap hears nothing.
    ASSERT_TRUE(wait_for(conn, "event 1 0"));
    EXPECT_EQ(calls(conn), std::vector<std::string>{"event 1 0"});
    std::array<uint8_t, 64> buffer;
    vyx_sock_addr_t from;
    EXPECT_LE(vyx_socket_recvfrom(trap.get(), buffer, from, 0), 0);
    vyx_close_conn(conn);
    ASSERT_TRUE(wait_until_gone(conn));
    const auto records = written();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->connect_result, 2);  // the LAN
}

TEST_F(CloudTest, OnlyAsManyIntranetAddressesAsADeviceHasAreSearched) {
    TestDevice device;
    FakeCloud cloud({.device = device.address(), .mts_pushes = false, .lan = true, .lan_names = 40});
    use_cloud(cloud);
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(wait_for(conn, "event 1 0"));
    // Every search went out before the first answer could come. A probe sent now is seen behind them.
    const vyx_socket_ptr prober = bound(SocketType::kDatagram);
    const Bytes probe = hex("01 07 01 01 00000002  08 00");
    ASSERT_EQ(vyx_socket_sendto(prober.get(), probe, cloud.lan_udp(), 1000), static_cast<int>(probe.size()));
    ASSERT_TRUE(eventually([&] { return cloud.saw("lan probe"); }));
    EXPECT_EQ(cloud.count("lan search"), 16);
    vyx_close_conn(conn);
    ASSERT_TRUE(wait_until_gone(conn));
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
    // Where the session waits: for the dsidx, the dms over UDP or over TCP, and the mts.
    const struct {
        FakeCloudOptions options;
        int flags;
        const char* waits_after;
    } cases[] = {
        {{.device = device.address(), .dsidx_silent = true}, 0, "dsidx udp"},
        {{.device = device.address(), .dms_silent = true}, 0, "dms udp"},
        {{.device = device.address(), .dms_silent = true}, kFlagTcp, "dms tcp"},
        {{.device = device.address(), .mts_pushes = false}, 0, "mts udp connect"},
    };
    for (const auto& [options, flags, waits_after] : cases) {
        FakeCloud cloud(options);
        use_cloud(cloud);
        const int conn = connect_by_id(kDeviceEid, flags);
        ASSERT_GE(conn, 0) << waits_after;
        ASSERT_TRUE(eventually([&] { return cloud.saw(waits_after); })) << waits_after;
        vyx_close_conn(conn);
        ASSERT_TRUE(wait_until_gone(conn)) << waits_after;
        EXPECT_TRUE(calls(conn).empty()) << waits_after;
    }
}

}  // namespace
}  // namespace vyx::test
