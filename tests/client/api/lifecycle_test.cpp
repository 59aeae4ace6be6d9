// Starting and stopping the kit, and the settings that outlast it.

#include <filesystem>

#include "client/api/kit_fixture.h"
#include "client/cloud/conn_service.h"
#include "kernel/config.h"
#include "kernel/log.h"
#include "net/loopback.h"
#include "net/socket.h"
#include "net/upnp.h"
#include "pub/settings.h"
#include "vyxtp/conn/conn_worker.h"
#include "vyxtp/conn/p2p_connor.h"
#include "vyxtp/conn/sdk_ctx.h"

namespace vyx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The day's log file, or all of them if the day turned meanwhile.
std::string read_logs(const std::string& directory) {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        text += read_file(entry.path().string());
    return text;
}

TEST_F(KitTest, StartsAndStopsAgainAndAgainWithoutLeaking) {
    // The first start also makes what the process keeps: the network layer and its resolver.
    init();
    vyxc_release_sdk();
    collect_udt_sockets();
    const TestDevice device;

    const LeakCheck leaks;
    for (int round = 0; round < 3; ++round) {
        init();
        log_in(device);
        vyxc_release_sdk();
        forget_events();  // ids start again with each init
    }
}

TEST_F(KitTest, ASecondInitIsRefusedAndChangesNothing) {
    init();
    vyxc_encrypt_config(vyxc_default_encrypt_proc, vyxc_default_decrypt_proc);
    {
        const LogCapture log;
        EXPECT_EQ(vyxc_init_sdk(work_dir_.path().c_str(), 0, "other", 9, "US"), VYXC_ERR_REPEAT_CALL);
        const std::string text = log.text();
        // The entry line, as at every call, and then why nothing was done.
        const size_t entry = text.find("vyxc_init_sdk(" + work_dir_.path() + ",0,other,9)");
        const size_t refusal = text.find("already initialised");
        EXPECT_NE(refusal, std::string::npos);
        EXPECT_LT(entry, refusal);
    }

    // The callback and the ciphers are still those registered before.
    const TestDevice device({.encrypt_type = 1});
    const int conn = connect(device, kPassword, VYXC_ENCRYPT_ON);
    EXPECT_TRUE(wait_for({conn, VYXC_EVENT_CONNECT, VYXC_CTYPE_TCP, 0}));
}

TEST_F(KitTest, AFailedInitLeavesTheKitReleased) {
    const std::string too_long(5000, 'd');
    EXPECT_EQ(vyxc_init_sdk(too_long.c_str(), 0, nullptr, 7, nullptr), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyxc_connect_by_hostname("127.0.0.1", 1, kUser, kPassword, 0, 1, 0), VYXC_ERR_NOT_READY);

    init();
    const TestDevice device;
    log_in(device);
}

TEST_F(KitTest, NullTextsCountAsEmpty) {
    ASSERT_EQ(vyxc_init_sdk(nullptr, 0, nullptr, 7, nullptr), 0);
    vyxc_release_sdk();
}

TEST_F(KitTest, WithoutTheKitCallsFailHarmlessly) {
    vyxc_release_sdk();  // before any init

    vyxc_client_info_t info{.app_name = "viewer", .app_version = "1", .app_model = "pc", .os_version = "12"};
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "before init" : "after release");
        EXPECT_EQ(vyxc_connect_by_hostname("127.0.0.1", 1, kUser, kPassword, 0, 1, 0), VYXC_ERR_NOT_READY);
        vyxc_close_conn(0);
        EXPECT_EQ(vyxc_set_conn_user_data(0, &info, 0), VYXC_ERR_NOT_READY);
        EXPECT_EQ(vyxc_get_conn_user_data(0, 0), nullptr);
        EXPECT_EQ(vyxc_set_stream_user_data(0, 2, &info, 0), VYXC_ERR_NOT_READY);
        EXPECT_EQ(vyxc_get_stream_user_data(0, 2, 0), nullptr);
        EXPECT_EQ(vyxc_get_region_name(), nullptr);
        EXPECT_EQ(vyxc_set_client_info(&info), VYXC_ERR_NOT_READY);
        EXPECT_EQ(vyxc_reset_sdk(), 0);  // nothing to reopen, and no search service to rebuild

        init();
        EXPECT_EQ(vyxc_set_client_info(&info), 0);
        EXPECT_EQ(vyxc_set_client_info(nullptr), VYXC_ERR_INVALID_PARAM);
        vyxc_release_sdk();
    }
}

TEST_F(KitTest, ReleaseClosesWhatIsStillOpen) {
    init();
    vyxc_release_sdk();
    collect_udt_sockets();
    const TestDevice device;
    const LeakCheck leaks;
    init();
    std::vector<int> conns;
    for (int i = 0; i < 3; ++i) conns.push_back(log_in(device));
    EXPECT_TRUE(eventually([&] { return device.sessions() == 3; }));

    const std::vector<Event> before = all_events();
    vyxc_release_sdk();
    EXPECT_EQ(all_events(), before);
    EXPECT_TRUE(eventually([&] { return device.sessions() == 0; }));

    // The kit comes up again, without the connections that the release closed. As ids start again with
    // each init, an event of theirs arriving late would show as an event of the new connection.
    forget_events();
    init();
    for (int conn : conns) EXPECT_EQ(vyxc_set_conn_user_data(conn, nullptr, 0), VYXC_ERR_INVALID_HANDLE);
    const int conn = log_in(device);
    vyxc_close_conn(conn);
    vyxc_release_sdk();
    EXPECT_EQ(all_events(), std::vector<Event>({{conn, VYXC_EVENT_CONNECT, VYXC_CTYPE_TCP, 0}}));
    forget_events();
}

TEST_F(KitTest, VersionIsOneStaticText) {
    const char* version = vyxc_get_version();
    EXPECT_THAT(version, StartsWith("VyxAdk v1.0.6.7  "));
    EXPECT_EQ(vyxc_get_version(), version);
}

TEST_F(KitTest, TheLogGoesWhereItIsSentAtTheLevelsAsked) {
    init();
    const TempDir logs;
    vyxc_enable_log(VYXC_LOG_INFO, logs.path().c_str(), VYXC_LOG_NONE);
    vyxc_close_conn(99);  // an info line, a debug line and an error
    vyxc_enable_log(VYXC_LOG_ERROR, logs.path().c_str(), VYXC_LOG_NONE);
    vyxc_close_conn(98);
    vyxc_enable_log(VYXC_LOG_ALL, nullptr, VYXC_LOG_NONE);  // a null directory turns the file off
    vyxc_close_conn(97);

    const std::string text = read_logs(logs.path());
    EXPECT_THAT(text,
                HasSubstr("set log config, file_out_level=2, std_out_level=6, sdk ver: VyxAdk v1.0.6.7  "));
    EXPECT_THAT(text, HasSubstr("FD_SETSIZE=64"));
    EXPECT_THAT(text, HasSubstr("vyxc_close_conn(99)"));
    EXPECT_THAT(text, Not(HasSubstr("upper layer close conn, conn=99")));
    EXPECT_THAT(text, Not(HasSubstr("vyxc_close_conn(98)")));
    EXPECT_THAT(text, HasSubstr("close vyxtp connection failed, invailed conn, conn=98"));
    EXPECT_THAT(text, Not(HasSubstr("conn=97")));
}

TEST_F(KitTest, SettingsMadeBeforeInitHold) {
    vyxc_set_mtu(1400);
    EXPECT_EQ(vyxc_enable_upnp(0), 0);
    const char* mts[] = {"mts.test"};
    const vyxc_mts_info_t mts_info{mts, 1, 5000, 6000};
    EXPECT_EQ(vyxc_set_mts_info(&mts_info), 0);
    const char* kvr[] = {"kvr.test"};
    const vyxc_kvr_info_t kvr_info{kvr, 1, 0};
    EXPECT_EQ(vyxc_set_client_kvr(&kvr_info, VYXC_TRANS_TCP), 0);

    init();
    EXPECT_EQ(g_vyx_udt_mss, 1400);
    EXPECT_FALSE(g_vyx_upnp_enabled);
    EXPECT_EQ(vyx_mts_table().servers[0].host_text(), "mts.test");
    EXPECT_EQ(g_vyx_trans_mode, kTransTcp);

    vyxc_set_mtu(0);
    EXPECT_EQ(vyxc_enable_upnp(5), 5);
    EXPECT_EQ(g_vyx_udt_mss, 0);
    EXPECT_TRUE(g_vyx_upnp_enabled);

    // All but the cloud's transport outlast the release.
    vyxc_release_sdk();
    EXPECT_EQ(g_vyx_udt_mss, 0);
    EXPECT_TRUE(g_vyx_upnp_enabled);
    EXPECT_EQ(vyx_mts_table().count, 1);
    EXPECT_EQ(g_vyx_trans_mode, kTransUdp);
}

TEST_F(KitTest, ThePortMapperRunsFromInitToRelease) {
    for (int round = 0; round < 2; ++round) {
        init();
        EXPECT_EQ(vyx_upnp_add_port(40001), 0);
        vyxc_release_sdk();
        EXPECT_EQ(vyx_upnp_add_port(40001), -1);
    }
}

void no_result(int, const P2pTaskContext&, const vyx_sock_addr_t*, SocketHandle) {}

// A release followed by an init: the connector stops with the kit and starts again with it, and the new
// trans port hands it its datagrams.
TEST_F(KitTest, TheTraversalConnectorRunsFromInitToReleaseOnTheTransPort) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        init();
        const auto provider = vyx_sdk_ctx(kKindAdk).trans_info_proc.load();
        ASSERT_TRUE(provider);
        TransInfo info;
        EXPECT_EQ(provider(0, "DEV1", info), 0);
        EXPECT_NE(info.udp4, kNoHandle);

        // The device's side, which a release forgets.
        ASSERT_EQ(vyx_p2p_connor_set_own_eid("DEV1"), 0);
        const vyx_socket_ptr peer = bound(SocketType::kDatagram);
        const vyx_sock_addr_t trans =
            address("127.0.0.1", static_cast<uint16_t>(_vyxc_conn_service_trans_port()));
        const Bytes request = hex("01 07 03 01 00000008  0A 04 'DEV1'  10 07");
        ASSERT_EQ(vyx_socket_sendto(peer.get(), request, trans, 1000), static_cast<int>(request.size()));
        std::array<uint8_t, 64> answer;
        vyx_sock_addr_t from;
        const int length = vyx_socket_recvfrom(peer.get(), answer, from, 10'000);
        ASSERT_GT(length, 0);
        EXPECT_EQ(to_hex(ByteView(answer.data(), static_cast<size_t>(length))),
                  to_hex(hex("01 07 03 02 00000008  0A 04 'DEV1'  10 07")));

        vyxc_release_sdk();
        EXPECT_EQ(vyx_p2p_connor_add_task(1, "DEV1", no_result, {}, 0), -1);
        EXPECT_EQ(provider(0, "DEV1", info), VYXC_ERR_NOT_READY);
    }
}

TEST_F(KitTest, TheFirstDirectoryQueryGoesToTheServersSetBeforeInit) {
    init();  // for the listener's sockets
    vyxc_release_sdk();
    vyx_sock_addr_t address;
    const vyx_socket_ptr listener = listen_on_loopback(address);
    const char* hosts[] = {"127.0.0.1"};
    const vyxc_kvr_info_t kvr{hosts, 1, address.port};
    ASSERT_EQ(vyxc_set_client_kvr(&kvr, VYXC_TRANS_UDP), 0);

    init();
    vyx_socket_ptr query;
    ASSERT_TRUE(eventually([&] { return (query = vyx_socket_accept(listener.get())) != nullptr; }));
    std::string request;
    EXPECT_TRUE(eventually([&] {
        uint8_t buffer[512];
        const int got = vyx_socket_recv(query.get(), buffer, 10);
        if (got > 0) request.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(got));
        return request.find("\r\n\r\n") != std::string::npos;
    }));
    EXPECT_THAT(request, StartsWith("POST /get_dsidx HTTP/1.1"));
}

TEST_F(KitTest, TheConfigurationFileOverridesTheSettings) {
    const std::string ini = work_dir_.path("vyxoral.ini");
    write_file(ini,
               "[core]\nudt_mss=1300\nconn_worker_thread_conn_num=100\n"
               "[adk]\nudt_recv_buf=1000\nudt_send_buf=x\n");
    vyx_config_set_path_for_test(ini);
    vyxc_set_mtu(1400);

    init();
    EXPECT_EQ(g_vyx_udt_mss, 1300);
    EXPECT_EQ(g_vyx_worker_instance_max_size, kMaxConnsPerWorker);
    EXPECT_EQ(vyx_sdk_ctx(kKindAdk).udt_buffers.recv, 1000);
    EXPECT_EQ(vyx_sdk_ctx(kKindAdk).udt_buffers.send, 131072);
}

TEST_F(KitTest, ServerListsAreCheckedWhole) {
    const char* one[] = {"a.test"};
    const char* two[] = {"a.test", "b.test"};
    const char* six[] = {"1", "2", "3", "4", "5", "6"};
    const char* seven[] = {"1", "2", "3", "4", "5", "6", "7"};
    const char* holed[] = {"a.test", nullptr, "c.test"};
    const struct {
        const char* name;
        const char** hosts;
        int count;
        int result;
    } cases[] = {
        {"one", one, 1, 0},
        {"six", six, 6, 0},
        {"no list", nullptr, 1, VYXC_ERR_INVALID_PARAM},
        {"none", two, 0, VYXC_ERR_INVALID_PARAM},
        {"negative", two, -1, VYXC_ERR_INVALID_PARAM},
        {"seven", seven, 7, VYXC_ERR_INVALID_PARAM},
        {"a null host", holed, 3, VYXC_ERR_INVALID_PARAM},
    };
    EXPECT_EQ(vyxc_set_client_kvr(nullptr, 1), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyxc_set_mts_info(nullptr), VYXC_ERR_INVALID_PARAM);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused list changes nothing, not even the transport.
        g_vyx_trans_mode = kTransUdpThenTcp;
        const char* before[] = {"before.test", "before2.test"};
        const vyxc_mts_info_t previous{before, 2, 1, 2};
        ASSERT_EQ(vyxc_set_mts_info(&previous), 0);

        const vyxc_kvr_info_t kvr{c.hosts, c.count, 0};
        EXPECT_EQ(vyxc_set_client_kvr(&kvr, 0), c.result);
        EXPECT_EQ(g_vyx_trans_mode, c.result == 0 ? kTransUdp : kTransUdpThenTcp);
        const vyxc_mts_info_t mts{c.hosts, c.count, 0, -5};
        EXPECT_EQ(vyxc_set_mts_info(&mts), c.result);
        const vyx_mts_table_t table = vyx_mts_table();
        if (c.result == 0) {
            EXPECT_EQ(table.count, c.count);
            EXPECT_EQ(table.servers[0].host_text(), c.hosts[0]);
            EXPECT_EQ(table.servers[0].second_port, 0u);
            EXPECT_EQ(table.servers[0].port, 0u);
            EXPECT_EQ(table.servers[c.count - 1].host_text(), c.hosts[c.count - 1]);
        } else {
            EXPECT_EQ(table.count, 2);
            EXPECT_EQ(table.servers[1].host_text(), "before2.test");
            EXPECT_EQ(table.servers[1].second_port, 1u);
            EXPECT_EQ(table.servers[1].port, 2u);
        }
    }
}

TEST_F(KitTest, ALongHostIsCut) {
    const std::string host(300, 'h');
    const char* hosts[] = {host.c_str()};
    const vyxc_mts_info_t mts{hosts, 1, 0, 0};
    EXPECT_EQ(vyxc_set_mts_info(&mts), 0);
    EXPECT_EQ(vyx_mts_table().servers[0].host_text(), host.substr(0, VYXC_MAX_HOST));
}

}  // namespace
}  // namespace vyx::test
