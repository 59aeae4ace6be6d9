#include "net/udt_driver.h"

#include <cstdlib>

#include "kernel/clock.h"
#include "platform/thread.h"
#include "support/support.h"
#include "support/udt_collected.h"
#include "udt/api.h"

namespace vyx {
namespace {

class UdtDriver : public testing::Test {
protected:
    void SetUp() override {
        vyx_udt_fill_socket_ops(g_socket_ops[kDriverUdt]);
        ASSERT_EQ(g_socket_ops[kDriverUdt].startup(1), 0);
    }
    void TearDown() override { g_socket_ops[kDriverUdt].cleanup(); }

    static vyx_sock_addr_t loopback(uint16_t port = 0) {
        auto a = *platform::parse_address("127.0.0.1");
        a.port = port;
        return a;
    }
    static int mss_of(const vyx_socket_ptr& s) {
        int mss = 0, len = sizeof mss;
        EXPECT_EQ(UDT::getsockopt(static_cast<UDT::UDTSOCKET>(s->handle), 0, VYX_UDT::UDT_MSS, &mss, &len),
                  0);
        return mss;
    }
};

TEST(UdtDriverStartup, ReportsALibraryThatCannotStartAsAFailure) {
    if (!test::can_refuse_new_threads()) GTEST_SKIP() << "threads cannot be refused here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vyx_socket_ops_t ops;
    vyx_udt_fill_socket_ops(ops);
    EXPECT_EXIT(std::_Exit(test::refuse_new_threads() ? ops.startup(1) + 1 : 100), testing::ExitedWithCode(0),
                "");
}

TEST_F(UdtDriver, GivesEverySocketTheSettingsSegmentSize) {
    EXPECT_EQ(mss_of(vyx_socket_open(kDriverUdt, AddressFamily::kIpv4, SocketType::kStream)), 1200);
    udt_mss = 0;
    EXPECT_EQ(mss_of(vyx_socket_open(kDriverUdt, AddressFamily::kIpv4, SocketType::kStream)), 1500);
    udt_mss = 1200;

    auto sys = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kStream);
    EXPECT_EQ(vyx_udt_get_send_pending(sys.get()), -1);
    EXPECT_EQ(vyx_udt_get_recv_pending(sys.get()), -1);
}

TEST_F(UdtDriver, CarriesAStreamAndNeverWaitsWithALimitOfZero) {
    auto listener = vyx_socket_open(kDriverUdt, AddressFamily::kIpv4, SocketType::kStream);
    ASSERT_EQ(vyx_socket_bind(listener.get(), loopback()), 0);
    ASSERT_EQ(vyx_socket_listen(listener.get(), 4), 0);
    vyx_sock_addr_t where;
    ASSERT_EQ(vyx_socket_getsockname(listener.get(), where), 0);

    auto client = vyx_socket_open(kDriverUdt, AddressFamily::kIpv4, SocketType::kStream);
    ASSERT_EQ(vyx_socket_connect_async(client.get(), loopback(where.port)), 0);
    ASSERT_EQ(vyx_socket_wait_connect(client.get(), 10'000), 1);
    bool readable = false;
    ASSERT_EQ(vyx_socket_poll(listener.get(), &readable, nullptr, 10'000), 1);
    auto server = vyx_socket_accept(listener.get());
    ASSERT_NE(server, nullptr);

    std::array<uint8_t, 16> buffer{};
    EXPECT_EQ(vyx_socket_recv(server.get(), buffer, 0), 0);
    EXPECT_EQ(vyx_socket_send(client.get(), as_bytes("ping"), 0), 4);
    ASSERT_EQ(vyx_socket_poll(server.get(), &readable, nullptr, 10'000), 1);
    EXPECT_EQ(vyx_socket_recv(server.get(), buffer, 0), 4);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "ping");
    EXPECT_EQ(vyx_socket_sendto(client.get(), as_bytes("x"), where, 0), -1);

    // A connection that its peer has closed still tells, without a wait.
    client.reset();
    int result = 0;
    for (int i = 0; i < 10'000 && (result = vyx_socket_recv(server.get(), buffer, 0)) == 0; ++i) {
        platform::sleep_ms(1);
    }
    EXPECT_EQ(result, -1);
}

}  // namespace
}  // namespace vyx
