// What a POSIX host could notice of our sockets, or do to them.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/socket.h"
#include "support/support.h"

namespace vyx::platform {
namespace {

constexpr int kNoLimit = -1;

int send_text(SocketHandle socket, std::string_view text) {
    const ByteView piece = as_bytes(text);
    return socket_send(socket, {&piece, 1}, nullptr);
}

// 1 readable, 0 not, -1 failed.
int wait_readable(SocketHandle socket, int ms) {
    SocketSet readable, writable;
    readable.add(socket);
    return socket_wait(readable, writable, ms) == 0 ? readable.contains(socket) : -1;
}

// The process ends with the case, and closes what is left open.
class PosixSocket : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socket_bind(listener, address), 0);
        ASSERT_EQ(socket_listen(listener, 1), 0);
        ASSERT_EQ(socket_local_address(listener, address), 0);
        ASSERT_EQ(socket_connect(client, address), 0);
        ASSERT_EQ(wait_readable(listener, kNoLimit), 1);
        server = socket_accept(listener, nullptr);
        ASSERT_NE(server, kNoHandle);
    }

    static SocketHandle open_stream() { return socket_open(AddressFamily::kIpv4, SocketType::kStream, 0); }

    vyx_sock_addr_t address = *parse_address("127.0.0.1");
    SocketHandle listener = open_stream();
    SocketHandle client = open_stream();
    SocketHandle server = kNoHandle;
};

TEST_F(PosixSocket, IsNonBlockingAndClosedOnExec) {
    for (SocketHandle socket : {client, server}) {
        EXPECT_TRUE(fcntl(static_cast<int>(socket), F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(fcntl(static_cast<int>(socket), F_GETFL) & O_NONBLOCK);
    }
}

TEST_F(PosixSocket, SendingToAClosedPeerRaisesNoSignal) {
    std::signal(SIGPIPE, SIG_DFL);
    socket_close(server);
    EXPECT_TRUE(test::eventually([&] { return send_text(client, "x") == -1 && last_error() == EPIPE; }));
}

TEST_F(PosixSocket, WaitsOnDescriptorsBeyondSelectsReach) {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const int high = fcntl(static_cast<int>(server), F_DUPFD, 2000);
    if (high < 0) GTEST_SKIP() << "this process may not have that many descriptors";

    EXPECT_EQ(wait_readable(high, 0), 0);
    send_text(client, "x");
    EXPECT_EQ(wait_readable(high, kNoLimit), 1);
}

TEST_F(PosixSocket, SignalsNeitherShortenNorRestartAWait) {
    std::signal(SIGUSR1, [](int) {});
    std::atomic<bool> done = false;
    std::thread waiter([&] {
        const uint64_t start = monotonic_ms();
        EXPECT_EQ(wait_readable(server, 100), 0);
        EXPECT_GE(monotonic_ms() - start, 100u);
        done = true;
    });
    EXPECT_TRUE(test::eventually([&] {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        return done.load();
    }));
    waiter.join();
}

TEST_F(PosixSocket, AListenerRebindsAtOnceButNeverShares) {
    EXPECT_EQ(socket_bind(open_stream(), address), -1);

    socket_close(server);  // closing first, this side keeps the port in use
    socket_close(listener);
    const SocketHandle successor = open_stream();
    EXPECT_EQ(socket_bind(successor, address), 0);
    EXPECT_EQ(socket_listen(successor, 1), 0);
}

TEST_F(PosixSocket, ClosingKeepsTheLastError) {
    ASSERT_EQ(socket_bind(open_stream(), address), -1);
    socket_close(kNoHandle);
    EXPECT_EQ(last_error(), EADDRINUSE);
}

TEST_F(PosixSocket, AnIpv6SocketLeavesThePortFreeForIpv4) {
    const SocketHandle v6 = socket_open(AddressFamily::kIpv6, SocketType::kStream, 0);
    if (v6 == kNoHandle) GTEST_SKIP() << "no IPv6 here";
    EXPECT_EQ(socket_bind(v6, {.family = AddressFamily::kIpv6, .port = address.port}), 0);
}

TEST_F(PosixSocket, AFailedConnectIsReadyAndTellsWhy) {
    socket_close(listener);
    const SocketHandle refused = open_stream();
    if (socket_connect(refused, address) == 0) {
        ASSERT_EQ(wait_readable(refused, kNoLimit), 1);
        ASSERT_EQ(socket_take_error(refused), 1);
    }
    EXPECT_EQ(last_error(), ECONNREFUSED);
}

}  // namespace
}  // namespace vyx::platform
