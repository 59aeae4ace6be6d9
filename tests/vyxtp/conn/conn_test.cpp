// Connecting, the events, and the way of a stream.

#include <set>
#include <thread>

#include "kernel/clock.h"
#include "kernel/log.h"
#include "vyxtp/conn/conn_fixture.h"
#include "vyxtp/conn/conn_statistics.h"
#include "vyxtp/conn/conn_worker.h"
#include "wire/message.h"

namespace vyx::test {
namespace {

using std::to_string;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A connection through a relay that has already joined it to `device`.
ConnRef connect_relayed(const TestDevice& device, const char* password) {
    vyx_socket_ptr socket = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kStream);
    EXPECT_EQ(vyx_socket_connect(socket.get(), device.address()), 0);
    ConnRef conn = vyx_conn_alloc();
    conn->relay_host = "relay.test";
    conn->peer_text = "203.0.113.9:4000";
    EXPECT_EQ(vyx_conn_connect_tcp_forward(*conn, "12134000001P", std::move(socket), 77, kUser, password), 0);
    return conn;
}

TEST_F(ConnTest, AStaleHandleReachesNoNewerConnection) {
    ConnRef first = vyx_conn_alloc();
    const int id = first->id;
    const uint32_t serial = first->serial;
    EXPECT_EQ(vyx_conn_get(kKindAdk, id, serial).get(), first.get());
    EXPECT_FALSE(vyx_conn_get(kKindAdk, id, serial + 1));
    for (int unknown : {-1, id + 1, INT_MAX, INT_MIN}) EXPECT_FALSE(vyx_conn_get(kKindAdk, unknown));

    first = {};
    EXPECT_FALSE(vyx_conn_exists(kKindAdk, id));
    const ConnRef second = vyx_conn_alloc();
    EXPECT_NE(second->id, id);

    vyx_clock_shift(10'000);
    const ConnRef third = vyx_conn_alloc();
    EXPECT_EQ(third->id, id);
    EXPECT_FALSE(vyx_conn_exists(kKindAdk, id, serial));
}

TEST_F(ConnTest, IdsRestAlsoAcrossARelease) {
    const int before = vyx_conn_alloc()->id;
    stop_kit();
    start_kit();
    ConnRef after = vyx_conn_alloc();
    EXPECT_GT(after->id, before);
    after = {};
    stop_kit();
    vyx_clock_shift(10'000);
    start_kit();
    EXPECT_EQ(vyx_conn_alloc()->id, 0);
}

TEST_F(ConnTest, LogsInCarriesAStreamAndAnRpcAndCloses) {
    for (int encrypt_type : {kEncryptNone, kEncryptRsaAes}) {
        LogCapture log;
        TestDevice device({.encrypt_type = encrypt_type});
        const int conn = connect(device.address(), kPassword, encrypt_type);
        ASSERT_TRUE(wait_for(conn, "event 1 0"));
        EXPECT_EQ(event_details(), "ctype=1 em= host=127.0.0.1:" + to_string(device.address().port) +
                                       " arg=0 device=12134000001P/porch/3/");

        const int stream = open(conn, kEchoService, "hello");
        ASSERT_TRUE(wait_for(conn, "start 0 hello"));
        const std::string large(as_text(pattern(200'000)));
        EXPECT_EQ(send(conn, stream, large), 0);
        ASSERT_TRUE(wait_for(conn, "data " + large));
        EXPECT_EQ(send(conn, stream + 1, "no such stream"), VYXC_ERR_INVALID_PARAM);

        std::string answer;
        EXPECT_EQ(rpc(conn, kEchoCommand, "ping", &answer), 0);
        EXPECT_EQ(answer, "ping");
        device.with_sessions(
            [](auto& s) { vyx_vyxtp_send_notify(s, kSystemStream, 1025, as_bytes("bell")); });
        ASSERT_TRUE(wait_for(conn, "request 1025 bell"));

        EXPECT_EQ(vyx_conn_close_stream(*vyx_conn_get(kKindAdk, conn), stream), 0);
        ASSERT_TRUE(wait_for(conn, "stop"));

        close(conn);
        EXPECT_FALSE(vyx_conn_exists(kKindAdk, conn));
        EXPECT_EQ(calls(conn).size(), 6u);
        EXPECT_EQ(calls(conn).back(), "closed 0");
        EXPECT_TRUE(eventually([&] { return device.sessions() == 0; }));
        EXPECT_FALSE(log.contains(kPassword));
    }
}

TEST_F(ConnTest, AFailedConnectRaisesOneEventAndLeavesNothing) {
    TestDevice device;
    vyx_sock_addr_t nobody;
    listen_on_loopback(nobody);
    const int port = device.address().port;

    const struct {
        int conn;
        std::vector<std::string> expected;
    } cases[] = {
        {connect("127.0.0.1", port, "wrong"), {"event 1 -10", "closed 0"}},
        {connect("127.0.0.1", port, kPassword, 2), {"event 1 -38"}},
        {connect("127.0.0.1", port, kPassword, kEncryptRsaAes), {"event 1 -38", "closed 0"}},
        {connect("127.0.0.1", port + 65536), {"event 1 -5"}},
        {connect(std::string(256, 'a'), port), {"event 1 -5"}},
        {connect(nobody), {"event 1 -9"}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(wait_until_gone(c.conn));
        EXPECT_EQ(calls(c.conn), c.expected) << "conn " << c.conn;
    }
    // A peer that the socket never reached is named as one without an address.
    ASSERT_TRUE(wait_until_gone(connect(nobody)));
    EXPECT_THAT(event_details(), HasSubstr(" host=:-1 "));
}

TEST_F(ConnTest, APeerThatNeverAcceptsTimesOutAndACloseCutsThatShort) {
    // With its queue full, a listener lets further connects hang.
    vyx_sock_addr_t address;
    const vyx_socket_ptr listener = listen_on_loopback(address, 0);
    const vyx_socket_ptr filler = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kStream);
    ASSERT_EQ(vyx_socket_connect(filler.get(), address), 0);

    const int patient = connect(address);
    const int closed = connect(address);
    EXPECT_EQ(open(closed, kEchoService), VYXC_ERR_NOT_READY);
    EXPECT_EQ(rpc(closed, kEchoCommand), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyx_conn_set_stream_user_data(closed, kSystemStream, this), VYXC_ERR_NOT_READY);
    close(closed);
    EXPECT_THAT(calls(closed), ElementsAre(::testing::AnyOf("event 1 -8", "event 1 -4"), "closed 0"));

    ASSERT_TRUE(wait_until_gone(patient));
    EXPECT_THAT(calls(patient), ElementsAre("event 1 -8"));
}

TEST_F(ConnTest, AnUnknownEncryptTypeIsAskedForAndFallsBackToPlain) {
    static std::atomic<int> asked, answer_at;
    vyx_sdk_ctx(kKindAdk).encrypt_type_proc = [](const vyx_sock_addr_t&) {
        return ++asked == answer_at ? kEncryptRsaAes : -1;
    };
    const struct {
        int answer_at, device_type, asked;
    } cases[] = {{3, kEncryptRsaAes, 3}, {0, kEncryptNone, 40}};
    for (const auto& c : cases) {
        asked = 0;
        answer_at = c.answer_at;
        TestDevice device({.encrypt_type = c.device_type});
        const int conn = connect(device.address(), kPassword, kEncryptUnknown);
        EXPECT_TRUE(wait_for(conn, "event 1 0"));
        EXPECT_EQ(asked, c.asked);
        close(conn);
    }
}

TEST_F(ConnTest, TheEndOfASessionIsReportedOnceWithItsCause) {
    const auto goodbye = [](int ec) {
        return [ec](TestDevice& d) { d.with_sessions([ec](auto& s) { vyx_vyxtp_disconnect(s, ec); }); };
    };
    const struct {
        std::function<void(TestDevice&)> end;
        std::string ec;
    } cases[] = {
        {goodbye(VYXC_ERR_CONNECTION_ABORT), "0"},
        {goodbye(VYXC_ERR_RELAY_DURATION), "-35"},
        {[](TestDevice& d) { d.send_garbage(); }, "-11"},
    };
    for (const auto& c : cases) {
        TestDevice device;
        const int conn = log_in(device);
        std::thread caller([&] { EXPECT_EQ(rpc(conn, kUnansweredCommand), VYXC_ERR_USER_ABORT); });
        EXPECT_TRUE(eventually([&] { return device.unanswered_requests() == 1; }));
        c.end(device);
        caller.join();
        ASSERT_TRUE(wait_until_gone(conn));
        EXPECT_THAT(calls(conn), ElementsAre("event 1 0", "closed " + c.ec, "event 3 " + c.ec, "closed 0"));
    }
}

TEST_F(ConnTest, APeerThatVanishesIsNoticedByTheKeepalive) {
    const int conn = log_in(TestDevice());
    vyx_clock_shift(30'000);
    EXPECT_TRUE(wait_for(conn, "event 3 -11"));
}

TEST_F(ConnTest, ARelayedConnectionEndsWhenItsOwnRelayIsOverTheLimit) {
    TestDevice device({.relay_framing = true});
    const ConnRef conn = connect_relayed(device, kPassword);
    ASSERT_TRUE(wait_for(conn->id, "event 1 0"));
    EXPECT_THAT(event_details(), StartsWith("ctype=3 em= host=203.0.113.9:4000 "));

    EXPECT_EQ(vyx_conn_set_relay_over_duration(77, "other.test"), -1);
    EXPECT_EQ(vyx_conn_set_relay_over_duration(78, "relay.test"), -1);
    EXPECT_EQ(rpc(conn->id, kEchoCommand), 0);
    EXPECT_EQ(vyx_conn_set_relay_over_duration(77, "relay.test"), 0);
    EXPECT_TRUE(wait_for(conn->id, "event 3 -35"));
}

TEST_F(ConnTest, WithoutAPasswordItIsThePeerThatLogsIn) {
    TestDevice relayed({.relay_framing = true, .logs_in = true});
    const ConnRef accepted = connect_relayed(relayed, nullptr);
    ASSERT_TRUE(wait_for(accepted->id, "event 2 0"));
    EXPECT_THAT(event_details(), HasSubstr("arg=42"));

    vyx_sdk_ctx(kKindAdk).verify_user_proc = [](int, const char* user, const char*, const char* peer) -> int {
        EXPECT_STREQ(user, kUser);
        EXPECT_THAT(peer, StartsWith("127.0.0.1:"));
        return VYXC_ERR_PERMISSION_DENIED;
    };
    TestDevice direct({.logs_in = true});
    EXPECT_TRUE(wait_for(connect(direct.address(), nullptr), "event 2 -1001"));
}

TEST_F(ConnTest, ThePeersStreamsGoToTheRpcServicesAndItsServiceIdIsChecked) {
    static std::atomic<int> started, messages, stopped;
    static constexpr vyx_rpc_service_t kServed{
        .id = kEchoService,
        .start_proc = [](int, int, ByteView, Buffer&) { return ++started, 0; },
        .stop_proc = [](int, int) { ++stopped; },
        .data_proc = [](int, int, ByteView) { ++messages; }};
    started = messages = stopped = 0;
    vyx_sdk_ctx(kKindAdk).rpc_services.add(kServed);
    LogCapture log;
    TestDevice device;
    const int conn = log_in(device);

    int stream = 0;
    device.with_sessions([&](auto& s) {
        // Narrowed to 16 bits, or read as signed, the first two would pass for something else.
        for (uint32_t service :
             {0x10000 + kEchoService, 0x80000000, kServiceCount, kServiceVod, kEchoService}) {
            stream = vyx_vyxtp_open_stream(s, service, {});
        }
    });
    int sent = -1;
    const vyx_vyxtp_msg_t message{static_cast<uint16_t>(stream), kEchoService, as_bytes("x")};
    ASSERT_TRUE(eventually([&] {
        device.with_sessions([&](auto& s) { sent = vyx_vyxtp_send_msg(s, message); });
        return sent == 0;
    }));
    ASSERT_TRUE(eventually([] { return messages == 1; }));
    device.with_sessions([&](auto& s) { vyx_vyxtp_close_stream(s, stream); });
    ASSERT_TRUE(eventually([] { return stopped == 1; }));

    EXPECT_EQ(started, 1);
    EXPECT_THAT(calls(conn), ElementsAre("event 1 0"));
    EXPECT_TRUE(log.contains("invalid service id"));
    EXPECT_TRUE(log.contains("start service failed, unsupport service id"));
}

TEST_F(ConnTest, UserDataStaysWithItsConnectionAndStreamUntilTheyEnd) {
    static int conn_word, stream_word;
    on_call([](const Call& call) {
        if (!call.is("stop")) return;
        EXPECT_EQ(vyx_conn_get_user_data(call.conn), &conn_word);
        EXPECT_EQ(vyx_conn_get_stream_user_data(call.conn, call.stream), &stream_word);
    });
    TestDevice device;
    const int conn = log_in(device);
    const int stream = open(conn, kEchoService);
    EXPECT_EQ(vyx_conn_set_user_data(conn, &conn_word), 0);
    EXPECT_EQ(vyx_conn_set_stream_user_data(conn, stream, &stream_word), 0);
    EXPECT_EQ(vyx_conn_set_stream_user_data(conn, stream + 1, &stream_word), VYXC_ERR_INVALID_HANDLE);

    // Whether or not the stream has started yet, the close only asks.
    vyx_conn_close_stream(*vyx_conn_get(kKindAdk, conn), stream);
    ASSERT_TRUE(wait_for(conn, "stop"));
    close(conn);
    EXPECT_THAT(calls(conn), ElementsAre("event 1 0", "start 0 ", "stop", "closed 0"));
    EXPECT_EQ(vyx_conn_get_user_data(conn), nullptr);
    EXPECT_EQ(vyx_conn_set_user_data(conn, &conn_word), VYXC_ERR_INVALID_HANDLE);
}

TEST_F(ConnTest, ADisconnectWritesTheStatisticsRecordWithBothAddresses) {
    TempDir dir;
    ASSERT_EQ(vyx_conn_statistics_init(dir.path()), 0);
    TestDevice device;
    const ConnRef conn = vyx_conn_alloc();
    ASSERT_EQ(vyx_conn_statistics_connect_start(conn->id, conn->serial), 0);
    ASSERT_EQ(vyx_conn_connect_host(*conn, "127.0.0.1", device.address().port, kUser, kPassword, true), 0);
    ASSERT_TRUE(wait_for(conn->id, "event 1 0"));
    device.send_garbage();
    ASSERT_TRUE(wait_until_gone(conn->id));
    vyx_conn_statistics_uninit();

    std::string stored = read_file(dir.path("client_statistics"));
    for (size_t at = 0; (at = stored.find("\r\n", at)) != std::string::npos; ++at) stored.erase(at, 1);
    ASSERT_GT(stored.size(), 8u);
    const auto record = unpack<Vyxpadk__Base__ConnStatistics>(as_bytes(stored).subspan(8));
    ASSERT_TRUE(record && record->adk_p2p_ip && record->edk_p2p_ip);
    EXPECT_EQ(record->connect_result, kConnectedTcp);
    EXPECT_STREQ(record->adk_p2p_ip->hostname, "127.0.0.1");
    EXPECT_STREQ(record->edk_p2p_ip->hostname, "127.0.0.1");
    EXPECT_EQ(record->edk_p2p_port, device.address().port);
}

TEST_F(ConnTest, SixtyFiveConnectionsAreCarriedByTwoWorkers) {
    std::mutex lock;
    std::set<std::thread::id> workers;
    on_call([&](const Call& call) {
        const std::lock_guard guard(lock);
        if (call.is("data")) workers.insert(std::this_thread::get_id());
    });
    TestDevice device;
    std::map<int, int> streams;
    for (int i = 0; i < 65; ++i) streams[connect(device.address())];
    for (auto& [conn, stream] : streams) {
        ASSERT_TRUE(wait_for(conn, "event 1 0"));
        stream = open(conn, kEchoService);
    }
    for (const auto& [conn, stream] : streams) {
        ASSERT_TRUE(wait_for(conn, "start 0 "));
        EXPECT_EQ(send(conn, stream, to_string(conn)), 0);
    }
    for (const auto& [conn, stream] : streams) EXPECT_TRUE(wait_for(conn, "data " + to_string(conn)));
    stop_kit();
    EXPECT_EQ(workers.size(), 2u);
}

TEST_F(ConnTest, AConnectionThatNoWorkerTakesIsToldSo) {
    g_vyx_worker_instance_max_size = 1;
    TestDevice device;
    std::vector<int> conns(64);
    for (int& conn : conns) conn = connect(device.address());
    for (int conn : conns) ASSERT_TRUE(wait_for(conn, "event 1 0"));

    const int surplus = connect(device.address());
    ASSERT_TRUE(wait_until_gone(surplus));
    EXPECT_THAT(calls(surplus), ElementsAre("event 1 -14", "closed 0"));

    close(conns[10]);
    log_in(device);
}

// A switch moves a connection from a TCP worker to a reliable-UDP one before its new socket becomes its
// own: it is unbound from where it is, and by the socket that it was bound with there.
TEST_F(ConnTest, AConnectionMovedToAnotherDriversWorkerIsUnboundFromThere) {
    const ConnRef conn = vyx_conn_alloc();
    const vyx_socket_ptr tcp = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kStream);
    const vyx_socket_ptr udt = vyx_socket_open(kDriverUdt, AddressFamily::kIpv4, SocketType::kStream);
    ASSERT_TRUE(conn && tcp && udt);
    ASSERT_EQ(vyx_conn_worker_bind_conn(*conn, tcp.get()), 0);
    ASSERT_EQ(vyx_conn_worker_update_conn(*conn, udt.get()), 0);
    EXPECT_EQ(vyx_conn_worker_unbind_conn(*conn), 0);
    EXPECT_EQ(vyx_conn_worker_unbind_conn(*conn), -1);
}

TEST_F(ConnTest, AConnectionClosedBeforeItHasATransportNeverStarts) {
    const ConnRef conn = vyx_conn_alloc();
    vyx_conn_disconnect(*conn);
    EXPECT_EQ(vyx_conn_connect_host(*conn, "127.0.0.1", 1, kUser, kPassword, true), VYXC_ERR_USER_ABORT);
    _vyx_conn_connect_event_proc(*conn, VYXC_EVENT_CONNECT, VYXC_ERR_CONNECT_FAILED, "");
    EXPECT_THAT(calls(conn->id), IsEmpty());
}

}  // namespace
}  // namespace vyx::test
