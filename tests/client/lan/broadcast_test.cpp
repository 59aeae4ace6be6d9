// The broadcast socket set on this machine's own addresses, driven without the client worker.
#include "client/lan/broadcast.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "net/loopback.h"
#include "vyx_client.h"

namespace vyx::test {
namespace {

void ignore(vyx_broadcast_t&, ByteView, const vyx_sock_addr_t&, bool) {}

class BroadcastTest : public NetTest {
protected:
    void TearDown() override { vyx_broadcast_uninit(set); }

    vyx_serv_ptr serv = vyx_serv_create(true);
    vyx_broadcast_t set;
};

// A failed build leaves the set empty, and the next check builds it again though no address changed:
// otherwise one port taken for a moment, or one address that the system was still checking, would keep
// the search deaf until the machine's addresses happened to change.
TEST_F(BroadcastTest, ASetLeftEmptyByATakenPortIsBuiltAtTheNextCheck) {
    vyx_socket_ptr holder = bound(SocketType::kDatagram);
    const uint16_t port = local_address(holder).port;
    ASSERT_EQ(vyx_broadcast_init(set, serv.get(), port, nullptr, ignore), VYXC_ERR_CREATE_SOCKET);
    EXPECT_EQ(vyx_broadcast_udp_count(set), 0u);
    EXPECT_EQ(vyx_broadcast_tcp_count(set), 0u);
    EXPECT_EQ(vyx_broadcast_update_socks(set, false), VYXC_ERR_CREATE_SOCKET);

    holder.reset();
    ASSERT_EQ(vyx_broadcast_update_socks(set, false), 0);
    EXPECT_GE(vyx_broadcast_udp_count(set), 1u);
    EXPECT_EQ(vyx_broadcast_tcp_count(set), vyx_broadcast_udp_count(set));
    EXPECT_EQ(vyx_serv_socket_count(*serv), 2 * vyx_broadcast_udp_count(set));
}

// A thread that waits on the set's sockets, as the client worker does, holds them open until its wait
// ends, and with them their port. A rebuild on the same port must not fail for that.
TEST_F(BroadcastTest, ARebuildBindsThePortAgainWhileAWaitIsUnderWay) {
    const uint16_t port = local_address(bound(SocketType::kDatagram)).port;
    ASSERT_EQ(vyx_broadcast_init(set, serv.get(), port, nullptr, ignore), 0);
    std::atomic<bool> running = true;
    std::thread poller([&] {
        while (running) vyx_serv_run_pass(*serv, 300);
    });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into a wait
        EXPECT_EQ(vyx_broadcast_update_socks(set, true), 0);
        EXPECT_GE(vyx_broadcast_udp_count(set), 1u);
    }
    running = false;
    poller.join();
}

}  // namespace
}  // namespace vyx::test
