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

using MtsTest = CloudTest;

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

}  // namespace
}  // namespace vyx::test
