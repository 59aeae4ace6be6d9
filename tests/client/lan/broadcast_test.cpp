// The broadcast socket set on its own, over the addresses that this host has.
#include "client/lan/broadcast.h"

#include <gtest/gtest.h>

#include "net/loopback.h"
#include "net/serv.h"
#include "platform/socket.h"
#include "vyx_client.h"

namespace vyx::test {
namespace {

void ignore(vyx_broadcast_t&, ByteView, const vyx_sock_addr_t&, bool) {}

class BroadcastSet : public NetTest {};

TEST_F(BroadcastSet, ARebuildThatFailedIsTriedAgainWithTheSameAddresses) {
    // A port that one local address has taken for UDP already.
    const SocketHandle blocker = platform::socket_open(AddressFamily::kIpv4, SocketType::kDatagram, 0);
    ASSERT_NE(blocker, kNoHandle);
    ASSERT_EQ(platform::socket_bind(blocker, loopback(0)), 0);
    vyx_sock_addr_t taken;
    ASSERT_EQ(platform::socket_local_address(blocker, taken), 0);

    vyx_serv_ptr serv = vyx_serv_create(true);
    vyx_broadcast_t set;
    EXPECT_EQ(vyx_broadcast_init(set, serv.get(), taken.port, nullptr, ignore), VYXC_ERR_CREATE_SOCKET);
    EXPECT_TRUE(set.udp.empty());

    // Nothing changed in the host's addresses, but the port is free now.
    platform::socket_close(blocker);
    EXPECT_EQ(vyx_broadcast_update_socks(set, /*force=*/false), 0);
    EXPECT_FALSE(set.udp.empty());
    EXPECT_FALSE(set.tcp.empty());
    vyx_broadcast_uninit(set);
}

}  // namespace
}  // namespace vyx::test
