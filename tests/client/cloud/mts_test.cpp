// The media servers' part of a connect by id: their TCP connections, what the session does with what
// they send, and its end in each of its states.

#include <atomic>
#include <memory>
#include <new>

#include "client/api/connections.h"
#include "client/cloud/cloud_fixture.h"
#include "client/cloud/conn_service.h"
#include "client/cloud/packets.h"
#include "client/cloud/service.h"
#include "client/worker/client_worker.h"
#include "kernel/clock.h"
#include "kernel/error.h"
#include "kernel/log.h"
#include "net/loopback.h"
#include "wire/message.h"

namespace vyx::test {
namespace {

// Sessions that have not ended, whatever their state.
int live_sessions() {
    const SessionLock lock;
    int live = 0;
    for (const auto& session : service().sessions) live += session->state != kSessionFree;
    return live;
}

bool in_state(int state) {
    const SessionLock lock;
    for (const auto& session : service().sessions) {
        if (session->state == state) return true;
    }
    return false;
}

// The sockets that the client worker polls.
size_t polled_sockets() {
    vyx_serv_t* serv = _vyxc_client_worker_serv();
    return serv ? vyx_serv_socket_count(*serv) : 0;
}

vyx_sock_addr_t trans_port() {
    return address("127.0.0.1", static_cast<uint16_t>(_vyxc_conn_service_trans_port()));
}

// The session's first mts socket, once it is connected.
vyx_socket_t* connected_mts_socket() {
    const SessionLock lock;
    for (const auto& session : service().sessions) {
        if (session->state == kSessionFree || session->group_count == 0) continue;
        const auto& tcp = session->groups[0].tcp[0];
        if (tcp && tcp->phase == MtsSocket::kConnected && session->groups[0].connect_answered)
            return tcp->socket.get();
    }
    return nullptr;
}

class MtsTest : public CloudTest {
protected:
    void TearDown() override {
        g_conn_service_session_hook = nullptr;
        CloudTest::TearDown();
    }
};

TEST_F(MtsTest, ATcpSessionGivenARelayOverUdpEndsStateFiveAtItsTimeOut) {
    TestDevice device;
    FakeCloud cloud({.device = device.address(), .mts_pushes = false});
    use_cloud(cloud);
    const int conn = connect_by_id(kDeviceEid, kFlagTcp);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(eventually([&] { return cloud.saw("mts tcp connect"); }));
    // The relay pushes over UDP what the session asked for over TCP.
    cloud.push_over_udp(trans_port(), kDeviceEid);
    ASSERT_TRUE(wait_for(conn, "event 1 0"));
    ASSERT_TRUE(in_state(kMtsConnected));
    // It asks for no public address, and ends when the state's time is up.
    vyx_clock_shift(5000);
    EXPECT_FALSE(eventually_briefly([] { return live_sessions() == 0; }));
    ASSERT_TRUE(with_time([] { return live_sessions() == 0; }, 7));
    EXPECT_FALSE(cloud.saw("mts udp public"));
    EXPECT_EQ(calls(conn), std::vector<std::string>{"event 1 0"});
    vyx_close_conn(conn);
    ASSERT_TRUE(wait_until_gone(conn));
}

TEST_F(MtsTest, TheTransPortDispatchesWhileAnMtsTcpConnectHangs) {
#ifndef __linux__
    GTEST_SKIP() << "elsewhere a full listen queue may refuse a connect rather than leave it hanging";
#endif
    const LogCapture log;
    TestDevice device;
    FakeCloud cloud({.device = device.address(), .mts_tcp_unreachable = true});
    use_cloud(cloud);
    const int conn = connect_by_id(kDeviceEid, kFlagTcp);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(eventually([&] { return log.contains("send mts connect request to mts"); }));

    // A relay's duration limit for a session that nobody has: it is answered at once.
    auto notify = make_message<Vyxpmts__Adkp__PushMsgToSDKNtfy>();
    VYX_SET(notify, msg_id, 3u);
    VYX_SET(notify, session_id, 12345u);
    Buffer packet;
    ASSERT_GT((pack_packet<Vyxpmts__Adkp__PushMsgToSDKNtfy, kMtsPushMsgNtfy>(notify, packet)), 0);
    const vyx_socket_ptr mts = bound(SocketType::kDatagram, "127.0.0.3");
    ASSERT_EQ(vyx_socket_sendto(mts.get(), packet, trans_port(), 1000), static_cast<int>(packet.size()));
    std::array<uint8_t, 512> buffer;
    vyx_sock_addr_t from;
    const int length = vyx_socket_recvfrom(mts.get(), buffer, from, 20'000);
    ASSERT_GT(length, 0);
    const auto answer = unpack_packet<Vyxpmts__Adkp__PushMsgToSDKResp, kMtsPushMsgResp>(
        ByteView(buffer.data(), static_cast<size_t>(length)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->resp_code, VYXPMTS__BASE__RESP_CODE__RC_ALLOCATE_SESSION_ERROR);
    // The connect was still under way meanwhile.
    EXPECT_FALSE(log.contains("tcp connect base protocol"));
    EXPECT_EQ(live_sessions(), 1);

    // It gives up in its time, and the session in its own.
    ASSERT_TRUE(with_time([&] { return log.contains("tcp connect base protocol failed"); }, 7));
    ASSERT_TRUE(with_time([&] { return !calls(conn).empty(); }, 7));
    EXPECT_EQ(calls(conn), std::vector<std::string>{"event 1 -8"});
}

TEST_F(MtsTest, BytesBehindTheTcpPushReachTheConnection) {
    TestDevice device({.relay_framing = true});
    FakeCloud cloud({.device = device.address(),
                     .dms_protocol = VYXPDMS__BASE__CONN_PROTOCOL__CONN_PROTOCOL_TCP,
                     .mts_tcp_notify_behind_push = true});
    use_cloud(cloud);
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(eventually([&] { return cloud.saw("mts tcp push resp"); }));
    // The notify that came in the push's segment is the connection's to read, and it answers it.
    ASSERT_TRUE(eventually([&] { return cloud.saw("mts tcp push msg resp"); }));
    EXPECT_EQ(live_sessions(), 0);
    vyx_close_conn(conn);
    ASSERT_TRUE(wait_until_gone(conn));
}

TEST_F(MtsTest, AnMtsSocketThatTheServerClosesIsClosedAndNoLongerPolled) {
    const LogCapture log;
    TestDevice device;
    FakeCloud cloud({.device = device.address(),
                     .dms_protocol = VYXPDMS__BASE__CONN_PROTOCOL__CONN_PROTOCOL_TCP,
                     .mts_tcp_hangs_up = true});
    use_cloud(cloud);
    const size_t polled = polled_sockets();
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(eventually([&] { return cloud.saw("mts tcp hung up"); }));
    ASSERT_TRUE(eventually([&] { return log.contains("tcp mts read data failed"); }));
    // The session waits on for a push from its other servers, which are none.
    EXPECT_TRUE(eventually([&] { return polled_sockets() == polled; }));
    EXPECT_EQ(live_sessions(), 1);
    ASSERT_TRUE(with_time([&] { return !calls(conn).empty(); }, 12));
    EXPECT_EQ(calls(conn), std::vector<std::string>{"event 1 -8"});
}

// A read callback that finds nothing to read, as a wake-up that came for nothing does, leaves the
// socket as it is.
TEST_F(MtsTest, AnMtsSocketWithNothingToReadStaysOpen) {
    TestDevice device;
    FakeCloud cloud({.device = device.address(), .mts_pushes = false});
    use_cloud(cloud);
    const int conn = connect_by_id(kDeviceEid, kFlagTcp);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(eventually([] { return connected_mts_socket() != nullptr; }));
    const size_t polled = polled_sockets();
    // On the client worker, where the event service would call it.
    static std::atomic<int> reads;
    reads = 0;
    _vyxc_client_worker_set_tick_proc(kTickSlotLanSearch, [] {
        if (reads > 0) return;
        if (vyx_socket_t* socket = connected_mts_socket())
            _vyxc_conn_service_tcp_mts_read_proc(socket, nullptr);
        ++reads;
    });
    ASSERT_TRUE(eventually([] { return reads > 0; }));
    _vyxc_client_worker_set_tick_proc(kTickSlotLanSearch, nullptr);
    EXPECT_NE(connected_mts_socket(), nullptr);
    EXPECT_EQ(polled_sockets(), polled);
    vyx_close_conn(conn);
    ASSERT_TRUE(wait_until_gone(conn));
}

// A refusal answers the connect: the group is not asked again, and the session waits out its time.
TEST_F(MtsTest, AnMtsThatRefusesOverUdpIsNotAskedAgain) {
    const LogCapture log;
    TestDevice device;
    FakeCloud cloud({.device = device.address(), .mts_refuses = true});
    use_cloud(cloud);
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(eventually(
        [&] { return log.contains("ignore mts connect response, invalid session status, conn="); }));
    ASSERT_TRUE(with_time([&] { return !calls(conn).empty(); }, 12));
    EXPECT_EQ(calls(conn), std::vector<std::string>{"event 1 -8"});
    EXPECT_EQ(cloud.count("mts udp connect"), 1);
    vyx_close_conn(conn);
    ASSERT_TRUE(wait_until_gone(conn));
}

// The mts nonce fills the 16 bits that its msg_id has for it.
TEST_F(MtsTest, TheMtsNonceTakesSixteenBits) {
    const auto session = std::make_unique<vyx_conn_session_t>();
    session->state = kMtsConnect;
    session->state_start_ms = vyx_get_tick_ms();
    uint32_t seen = 0;
    for (int i = 0; i < 64; ++i) {
        session->mts_nonce = 0;
        session->last_send_ms = 0;
        {
            const SessionLock lock;
            _vyxc_conn_service_mts_conn_proc(*session);
        }
        EXPECT_NE(session->mts_nonce, 0u);
        EXPECT_LE(session->mts_nonce, 0xFFFFu);
        seen |= session->mts_nonce;
    }
    EXPECT_NE(seen & 0x8000u, 0u);
}

TEST_F(MtsTest, ACloseInEachMtsStateIsClean) {
    const LogCapture log;
    TestDevice device;
    const FakeCloudOptions waiting{.device = device.address(), .mts_pushes = false};
    struct Case {
        const char* what;
        FakeCloudOptions options;
        int flags;
        const char* waits_after;  // what the cloud has seen, or the log has

        bool pushed_over_udp;  // then state 5 follows
    };
    FakeCloudOptions unreachable = waiting, hung_up = waiting, public_silent = waiting;
    unreachable.mts_tcp_unreachable = true;
    hung_up.mts_tcp_hangs_up = true;
    public_silent.mts_pushes = true;
    public_silent.mts_public_silent = true;
    const Case cases[] = {
        {"state 4 over tcp, connecting", unreachable, kFlagTcp, "send mts connect request to mts", false},
        {"state 4 over tcp, connected", waiting, kFlagTcp, "mts tcp connect", false},
        {"state 4 over tcp, hung up", hung_up, kFlagTcp, "mts tcp hung up", false},
        {"state 5 over udp", public_silent, 0, "mts udp public", false},
        {"state 5 over tcp", waiting, kFlagTcp, "mts tcp connect", true},
    };
    const size_t polled = polled_sockets();
    for (const Case& c : cases) {
        FakeCloud cloud(c.options);
        use_cloud(cloud);
        const int conn = connect_by_id(kDeviceEid, c.flags);
        ASSERT_GE(conn, 0) << c.what;
        ASSERT_TRUE(eventually([&] { return cloud.saw(c.waits_after) || log.contains(c.waits_after); }))
            << c.what;
        if (c.pushed_over_udp) cloud.push_over_udp(trans_port(), kDeviceEid);
        const bool handed_over = c.pushed_over_udp || c.options.mts_pushes;
        if (handed_over) {
            ASSERT_TRUE(wait_for(conn, "event 1 0")) << c.what;
            ASSERT_TRUE(in_state(kMtsConnected)) << c.what;
        }
        vyx_close_conn(conn);
        EXPECT_EQ(live_sessions(), 0) << c.what;
        ASSERT_TRUE(wait_until_gone(conn)) << c.what;
        EXPECT_TRUE(eventually([&] { return polled_sockets() == polled; })) << c.what;
        const std::vector<std::string> told = {"event 1 0", "closed 0"};
        EXPECT_EQ(calls(conn), handed_over ? told : std::vector<std::string>{}) << c.what;
    }
}

TEST_F(MtsTest, APushFromAHostThatWasNotAskedIsAnsweredAndIgnored) {
    TestDevice device;
    FakeCloud cloud({.device = device.address(), .mts_pushes = false});
    use_cloud(cloud);
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(eventually([&] { return cloud.saw("mts udp connect"); }));
    // The right device id and link key, from a host that is no relay of the session.
    const vyx_socket_ptr stranger = bound(SocketType::kDatagram, "127.0.0.9");
    const Bytes push = push_session_packet(0, kDeviceEid);
    ASSERT_EQ(vyx_socket_sendto(stranger.get(), push, trans_port(), 1000), static_cast<int>(push.size()));
    std::array<uint8_t, 512> buffer;
    vyx_sock_addr_t from;
    const int length = vyx_socket_recvfrom(stranger.get(), buffer, from, 20'000);
    ASSERT_GT(length, 0);
    const auto answer = unpack_packet<Vyxpmts__Adkp__PushSessionResp, packet_kind::kPushSessionResp>(
        ByteView(buffer.data(), static_cast<size_t>(length)));
    EXPECT_TRUE(answer);
    EXPECT_TRUE(in_state(kMtsConnect));
    ASSERT_TRUE(with_time([&] { return !calls(conn).empty(); }, 12));
    EXPECT_EQ(calls(conn), std::vector<std::string>{"event 1 -8"});
    EXPECT_FALSE(cloud.saw("relay udp"));
}

TEST_F(MtsTest, ASessionThatRunsOutOfMemoryAsItStartsKeepsNoConnection) {
    g_conn_service_session_hook = [] { throw std::bad_alloc(); };
    EXPECT_EQ(connect_by_id(), VYXC_ERR_NO_MEMORY);
    EXPECT_EQ(live_sessions(), 0);
    // The leak check at the end finds the connection gone; and the next connect has a session.
    g_conn_service_session_hook = nullptr;
    TestDevice device;
    FakeCloud cloud({.device = device.address(), .dsidx_silent = true});
    use_cloud(cloud);
    const int conn = connect_by_id();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(live_sessions(), 1);
    vyx_close_conn(conn);
    ASSERT_TRUE(wait_until_gone(conn));
}

}  // namespace
}  // namespace vyx::test
