#include "net/socket.h"

#include <thread>

#include "net/loopback.h"
#include "net/resolver.h"

namespace vyx::test {
namespace {

class Socket : public NetTest {
protected:
    void connect_pair() {
        const auto listener = listening();
        client = connected_to(listener);
        server = accept_next(listener);
    }

    // Sends until the peer's window and our own buffer are full, and returns how much that took.
    size_t fill(const vyx_socket_ptr& socket) {
        const Bytes block(65'536);
        size_t total = 0;
        for (int sent; (sent = vyx_socket_send(socket.get(), block, 0)) != 0; total += sent) {
            if (sent < 0) throw std::runtime_error("a full buffer is no error");
        }
        return total;
    }

    vyx_socket_ptr client;
    vyx_socket_ptr server;
    std::array<uint8_t, 16> buffer{};
};

TEST(NetInit, UndoesAFailedStartAndNeverRepeatsAGoodOne) {
    static int result = -7, startups = 0, cleanups = 0;
    g_socket_ops[kDriverUdt] = {.startup = [](int flag) { return startups += flag, result; },
                                .cleanup = [] { ++cleanups; }};
    vyx_sock_addr_t out;
    EXPECT_EQ(vyx_net_init(), -7);
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(vyx_resol_get_addr(out, "127.0.0.1", 80, 0), -1);

    result = 0;
    EXPECT_EQ(vyx_net_init(), 0);
    EXPECT_EQ(vyx_net_init(), 0);
    EXPECT_EQ(startups, 2);
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(vyx_resol_get_addr(out, "127.0.0.1", 80, 0), 0);
}

TEST_F(Socket, RefusesNullSocketsUnknownDriversAndEmptySlots) {
    vyx_socket_t below{.driver = -1}, beyond{.driver = kDriverCount}, udt{.driver = kDriverUdt, .handle = 5};
    for (vyx_socket_t* socket : {static_cast<vyx_socket_t*>(nullptr), &below, &beyond, &udt}) {
        EXPECT_EQ(vyx_socket_set_nodelay(socket), -1);
        EXPECT_EQ(vyx_socket_accept(socket), nullptr);
        EXPECT_EQ(vyx_sys_socket_fd(socket), kNoHandle);
    }
    EXPECT_EQ(vyx_socket_open(kDriverCount, AddressFamily::kIpv4, SocketType::kStream), nullptr);
    EXPECT_EQ(vyx_socket_open_sys(AddressFamily::kNone, SocketType::kStream), nullptr);
}

TEST_F(Socket, StreamsBothWaysInBothFamilies) {
    LeakCheck leaks;
    for (const char* host : {"127.0.0.1", "::1"}) {
        if (address(host).family == AddressFamily::kIpv6 && !has_ipv6_loopback()) continue;
        const auto listener = listening(host);
        EXPECT_EQ(vyx_socket_accept(listener.get()), nullptr);

        auto near = vyx_socket_open_sys(address(host).family, SocketType::kStream);
        ASSERT_EQ(vyx_socket_connect_async(near.get(), local_address(listener)), 0);
        ASSERT_EQ(vyx_socket_wait_connect(near.get(), kNoLimit), 1);
        wait_readable(listener);
        vyx_sock_addr_t accepted, peer;
        const auto far = vyx_socket_accept(listener.get(), &accepted);
        EXPECT_EQ(accepted, local_address(near));
        EXPECT_EQ(vyx_socket_getpeername(near.get(), peer), 0);
        EXPECT_EQ(peer, address(host, local_address(listener).port));

        EXPECT_EQ(vyx_socket_recv(far.get(), buffer, 1), 0);  // a time-out
        EXPECT_EQ(vyx_socket_send(near.get(), as_bytes("ping"), 0), 4);
        EXPECT_EQ(vyx_socket_recv(far.get(), buffer, kNoLimit), 4);
        EXPECT_EQ(vyx_socket_send(far.get(), ByteView(buffer).first(4), 0), 4);
        wait_readable(near);
        EXPECT_EQ(read_available(near), "ping");

        near.reset();
        EXPECT_EQ(vyx_socket_recv(far.get(), buffer, kNoLimit), 0);  // the end
    }
}

TEST_F(Socket, ARefusedConnectStaysFailed) {
    const auto deaf = bound(SocketType::kStream);
    client = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kStream);
    EXPECT_EQ(vyx_socket_connect(client.get(), local_address(deaf)), -1);
    EXPECT_EQ(vyx_socket_wait_connect(client.get(), kNoLimit), -1);  // though its error has been read
}

TEST_F(Socket, ASendIntoAFullBufferWaitsOnlyWhenAskedTo) {
    connect_pair();
    const size_t queued = fill(client);
    size_t read = 0;
    std::thread reader(
        [&] { EXPECT_TRUE(eventually([&] { return (read += read_available(server).size()) > queued; })); });
    EXPECT_EQ(vyx_socket_send(client.get(), as_bytes("!"), kNoLimit), 1);
    reader.join();
}

TEST_F(Socket, AGatherSendTakesThePiecesInOrderAsFarAsTheyFit) {
    connect_pair();
    vyx_socket_set_send_buf(client.get(), 65'536);
    const Bytes large = pattern(4 << 20);
    const ByteView pieces[] = {as_bytes("one"), {}, as_bytes("two"), large};
    const std::string whole = "onetwo" + std::string(as_text(large));

    const int taken = vyx_socket_send2(client.get(), pieces);
    ASSERT_GT(taken, 6);
    ASSERT_LT(static_cast<size_t>(taken), whole.size());
    int more;
    while ((more = vyx_socket_send2(client.get(), pieces)) > 0) continue;
    EXPECT_EQ(more, 0);

    std::string received;
    ASSERT_TRUE(eventually([&] { return std::ssize(received += read_available(server)) >= taken; }));
    EXPECT_TRUE(received.starts_with(whole.substr(0, taken)));
}

TEST_F(Socket, AResetConnectionIsAnErrorAndNotSilence) {
    if (test::under_wine()) GTEST_SKIP() << "Wine's receive reports a reset stream as one that has ended";
    connect_pair();
    vyx_socket_send(client.get(), as_bytes("never read"), 0);
    wait_readable(server);
    server.reset();

    const ByteView piece = as_bytes("x");
    EXPECT_EQ(vyx_socket_recv(client.get(), buffer, kNoLimit), -1);
    EXPECT_EQ(vyx_socket_send(client.get(), piece, kNoLimit), -1);
    EXPECT_EQ(vyx_socket_send2(client.get(), {&piece, 1}), -1);
}

TEST_F(Socket, DatagramsKeepTheirSenderAndAnOverlongOneIsDropped) {
    client = bound(SocketType::kDatagram);
    server = bound(SocketType::kDatagram);
    vyx_sock_addr_t from;
    EXPECT_EQ(vyx_socket_recvfrom(server.get(), buffer, from, 0), 0);
    EXPECT_EQ(vyx_socket_sendto(client.get(), pattern(1), {}, 0), -1);
    EXPECT_EQ(vyx_socket_sendto(client.get(), pattern(17), local_address(server), 0), 17);
    EXPECT_EQ(vyx_socket_sendto(client.get(), pattern(16, 1), local_address(server), 0), 16);

    EXPECT_EQ(vyx_socket_recvfrom(server.get(), buffer, from, kNoLimit), -1);
    EXPECT_EQ(vyx_socket_recvfrom(server.get(), buffer, from, kNoLimit), 16);
    EXPECT_EQ(to_hex(buffer), to_hex(pattern(16, 1)));
    EXPECT_EQ(from, local_address(client));
}

TEST_F(Socket, AnAdoptedHandleBecomesNonBlocking) {
    const SocketHandle handle = platform::socket_open(AddressFamily::kIpv4, SocketType::kDatagram, 0);
    ASSERT_EQ(platform::socket_set_nonblocking(handle, false), 0);
    client = vyx_socket_open(kDriverSys, AddressFamily::kIpv4, SocketType::kDatagram, handle);
    EXPECT_EQ(vyx_sys_socket_fd(client.get()), handle);
    ASSERT_EQ(vyx_socket_bind(client.get(), address("127.0.0.1")), 0);
    EXPECT_EQ(vyx_socket_recv(client.get(), buffer, 0), 0);
}

TEST_F(Socket, OptionsReachTheSystem) {
    connect_pair();
    int send = 0, receive = 0, no_delay = 0;
    EXPECT_EQ(vyx_socket_set_send_buf(client.get(), 10'000), 0);
    EXPECT_EQ(vyx_socket_set_recv_buf(client.get(), 30'000), 0);
    EXPECT_EQ(vyx_socket_set_nodelay(client.get()), 0);
    vyx_socket_get_send_buf(client.get(), send);
    vyx_socket_get_recv_buf(client.get(), receive);
    platform::socket_get_option(client->handle, platform::SocketOption::kNoDelay, no_delay);
    EXPECT_THAT(send, ::testing::AnyOf(10'000, 20'000));  // Linux doubles them
    EXPECT_THAT(receive, ::testing::AnyOf(30'000, 60'000));
    EXPECT_NE(no_delay, 0);
}

TEST_F(Socket, APollAnswersOnlyWhatWasAskedAndCountsASocketOnce) {
    connect_pair();
    vyx_socket_send(client.get(), as_bytes("x"), 0);
    wait_readable(server);
    vyx_socket_poll_item_t items[] = {{*server, true, false}, {*server, true, false}, {*client, true, true}};
    EXPECT_EQ(vyx_socket_pollv(items, 0), 2);
    EXPECT_TRUE(items[0].read && items[1].read && items[2].write);
    EXPECT_FALSE(items[0].write || items[1].write || items[2].read);

    items[1].socket.driver = kDriverUdt;
    EXPECT_EQ(vyx_socket_pollv(items, 0), -1);
}

TEST_F(Socket, APollLooksAtSixtyFourSockets) {
    std::vector<vyx_socket_ptr> sockets;
    std::vector<vyx_socket_poll_item_t> items;
    for (int i = 0; i < 70; ++i) {
        items.push_back({.socket = *sockets.emplace_back(bound(SocketType::kDatagram)), .write = true});
    }
    EXPECT_EQ(vyx_socket_pollv(items, 0), 64);
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].write, i < 64) << i;
}

TEST(SocketAddress, ComparesItsHostWithoutPortOrScope) {
    vyx_sock_addr_t scoped = address("fe80::1", 80);
    scoped.scope = 3;
    EXPECT_EQ(vyx_sockaddr_host_cmp(scoped, "fe80::1"), 0);
    EXPECT_EQ(vyx_sockaddr_host_cmp(address("10.0.0.2"), "10.0.0.9"), -1);
    EXPECT_EQ(vyx_sockaddr_host_cmp(address("10.0.0.21"), "10.0.0.2"), 1);
    EXPECT_EQ(vyx_sockaddr_host_cmp({}, ""), -1);
}

}  // namespace
}  // namespace vyx::test
