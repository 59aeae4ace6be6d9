// The media servers' part of a connect by id: their TCP connections, what the session does with what
// they send, and its end in each of its states.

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

constexpr int kTcpFlag = 4;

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

vyx_sock_addr_t trans_port() {
    return address("127.0.0.1", static_cast<uint16_t>(_vyxc_conn_service_trans_port()));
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
    const int conn = connect_by_id(kDeviceEid, kTcpFlag);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(eventually([&] { return cloud.saw("mts tcp connect"); }));
    // The relay pushes over UDP what the session asked for over TCP.
    cloud.push_over_udp(trans_port(), kDeviceEid);
    ASSERT_TRUE(wait_for(conn, "event 1 0"));
    ASSERT_TRUE(in_state(kMtsConnected));
    // It asks for no public address, and ends when the state's time is up.
    vyx_clock_shift(9000);
    EXPECT_FALSE(eventually_briefly([] { return live_sessions() == 0; }));
    ASSERT_TRUE(with_time([] { return live_sessions() == 0; }, 3));
    EXPECT_FALSE(cloud.saw("mts udp public"));
    EXPECT_EQ(calls(conn), std::vector<std::string>{"event 1 0"});
    vyx_close_conn(conn);
    ASSERT_TRUE(wait_until_gone(conn));
}

TEST_F(MtsTest, TheTransPortDispatchesWhileAnMtsTcpConnectHangs) {
    const LogCapture log;
    TestDevice device;
    FakeCloud cloud({.device = device.address(), .mts_tcp_unreachable = true});
    use_cloud(cloud);
    const int conn = connect_by_id(kDeviceEid, kTcpFlag);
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
