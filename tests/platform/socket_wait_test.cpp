// What socket_wait promises on every system.
#include "platform/socket.h"
#include "support/support.h"

namespace vyx::platform {
namespace {

constexpr int kLongMs = 60'000;  // only a failing test waits this out

class SocketWait : public testing::Test {
protected:
    SocketWait() { EXPECT_EQ(sockets_startup(), 0); }
    ~SocketWait() override { sockets_cleanup(); }

    static SocketHandle bound_datagram_socket() {
        const SocketHandle socket = socket_open(AddressFamily::kIpv4, SocketType::kDatagram, 0);
        EXPECT_NE(socket, kNoHandle);
        EXPECT_EQ(socket_bind(socket, *parse_address("127.0.0.1")), 0);
        return socket;
    }
};

// Another thread may close a socket while it is being waited for. Windows would fail the whole wait.
TEST_F(SocketWait, ASocketClosedMeanwhileIsReadyAndTheOthersAreNot) {
    if (test::under_wine()) GTEST_SKIP() << "Wine's select may never return for a socket closed meanwhile";
    const SocketHandle open = bound_datagram_socket();
    const SocketHandle closed = bound_datagram_socket();
    socket_close(closed);

    SocketSet readable, writable;
    readable.add(open);
    readable.add(closed);
    ASSERT_EQ(socket_wait(readable, writable, kLongMs), 0);
    EXPECT_TRUE(readable.contains(closed));
    EXPECT_FALSE(readable.contains(open));
    socket_close(open);
}

TEST_F(SocketWait, AReadySocketIsKeptAndTheRestDropped) {
    const SocketHandle quiet = bound_datagram_socket();
    const SocketHandle receiver = bound_datagram_socket();
    vyx_sock_addr_t to;
    ASSERT_EQ(socket_local_address(receiver, to), 0);
    const ByteView piece = as_bytes("x");
    ASSERT_EQ(socket_send(quiet, {&piece, 1}, &to), 1);

    SocketSet readable, writable;
    readable.add(quiet);
    readable.add(receiver);
    writable.add(quiet);
    ASSERT_EQ(socket_wait(readable, writable, kLongMs), 0);
    EXPECT_FALSE(readable.contains(quiet));
    EXPECT_TRUE(readable.contains(receiver));
    EXPECT_TRUE(writable.contains(quiet));
    socket_close(quiet);
    socket_close(receiver);
}

}  // namespace
}  // namespace vyx::platform
