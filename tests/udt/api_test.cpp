#include "udt/api.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "kernel/mem/fault.h"
#include "platform/socket.h"
#include "support/support.h"
#include "support/udt_collected.h"

namespace VYX_UDT {
namespace {

constexpr int kStream = 1;

class UDTApi : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(UDT::startup(), 0); }
    void TearDown() override { UDT::cleanup(); }

    static vyx::vyx_sock_addr_t loopback(uint16_t port = 0) {
        auto a = *vyx::platform::parse_address("127.0.0.1");
        a.port = port;
        return a;
    }
    static int lastError() { return UDT::getlasterror().getErrorCode(); }
    static int mssOf(UDTSOCKET u) {
        int mss = 0, len = sizeof mss;
        EXPECT_EQ(UDT::getsockopt(u, 0, UDT_MSS, &mss, &len), 0);
        return mss;
    }
    static uint16_t portOf(UDTSOCKET u) {
        vyx::vyx_sock_addr_t a;
        EXPECT_EQ(UDT::getsockname(u, a), 0);
        return a.port;
    }
};

TEST_F(UDTApi, HandsOutIdsCountingDownAndRefusesBadTypes) {
    const UDTSOCKET a = UDT::socket(vyx::AddressFamily::kIpv4, kStream);
    const UDTSOCKET b = UDT::socket(vyx::AddressFamily::kIpv4, kStream);
    ASSERT_GT(a, 0);
    EXPECT_LE(a, 1 << 30);
    EXPECT_EQ(b, a - 1 > 0 ? a - 1 : 1 << 30);
    EXPECT_EQ(UDT::socket(vyx::AddressFamily::kIpv4, 3), INVALID_UDTSOCK);
    EXPECT_EQ(lastError(), CUDTException::EINVPARAM);
}

TEST_F(UDTApi, KeepsEachThreadsErrorApart) {
    EXPECT_EQ(UDT::close(12345678), -1);
    EXPECT_EQ(lastError(), CUDTException::EINVSOCK);
    std::thread([] { EXPECT_EQ(UDT::getlasterror().getErrorCode(), 0); }).join();

    ud_set unknown{12345678};
    EXPECT_EQ(UDT::select(&unknown, nullptr, nullptr), -1);
    EXPECT_EQ(lastError(), CUDTException::EINVSOCK);
    EXPECT_EQ(unknown, ud_set{12345678});
    EXPECT_EQ(UDT::select(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(lastError(), CUDTException::EINVPARAM);
    EXPECT_EQ(UDT::selectOne(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(lastError(), CUDTException::EINVPARAM);
}

TEST_F(UDTApi, ChecksBindAndListen) {
    const UDTSOCKET v6 = UDT::socket(vyx::AddressFamily::kIpv6, kStream);
    EXPECT_EQ(UDT::bind(v6, loopback()), -1);  // an IPv4 name on an IPv6 socket
    EXPECT_EQ(lastError(), CUDTException::EINVPARAM);

    const UDTSOCKET u = UDT::socket(vyx::AddressFamily::kIpv4, kStream);
    EXPECT_EQ(UDT::listen(u, 1), -1);
    EXPECT_EQ(lastError(), CUDTException::EUNBOUNDSOCK);
    ASSERT_EQ(UDT::bind(u, loopback()), 0);
    EXPECT_EQ(UDT::bind(u, loopback()), -1);
    EXPECT_EQ(lastError(), CUDTException::EINVOP);
    EXPECT_EQ(UDT::listen(u, 0), -1);
    EXPECT_EQ(lastError(), CUDTException::EINVPARAM);
    ASSERT_EQ(UDT::listen(u, 1), 0);
    EXPECT_EQ(UDT::listen(u, 5), 0);

    const bool off = false;
    ASSERT_EQ(UDT::setsockopt(u, 0, UDT_RCVSYN, &off, sizeof off), 0);
    EXPECT_EQ(UDT::accept(u, nullptr), INVALID_UDTSOCK);
    EXPECT_EQ(lastError(), CUDTException::EASYNCRCV);

    // A closed listener rests as broken; closing it again changes nothing.
    EXPECT_EQ(UDT::close(u), 0);
    EXPECT_EQ(UDT::close(u), 0);
    EXPECT_EQ(CUDTUnited::instance().getStatus(u), BROKEN);
}

TEST_F(UDTApi, SharesAPortOnlyWithTheSameSegmentSize) {
    const UDTSOCKET a = UDT::socket(vyx::AddressFamily::kIpv4, kStream);
    ASSERT_EQ(UDT::bind(a, loopback()), 0);
    const uint16_t port = portOf(a);

    const UDTSOCKET same = UDT::socket(vyx::AddressFamily::kIpv4, kStream);
    ASSERT_EQ(UDT::bind(same, loopback(port)), 0);
    EXPECT_EQ(portOf(same), port);

    const UDTSOCKET other = UDT::socket(vyx::AddressFamily::kIpv4, kStream);
    const int mss = 1200;
    ASSERT_EQ(UDT::setsockopt(other, 0, UDT_MSS, &mss, sizeof mss), 0);
    EXPECT_EQ(UDT::bind(other, loopback(port)), -1);  // a port of its own, which is taken
}

TEST_F(UDTApi, JoinsTheMultiplexerThatOwnsAnAdoptedSocket) {
    const vyx::SocketHandle os =
        vyx::platform::socket_open(vyx::AddressFamily::kIpv4, vyx::SocketType::kDatagram, 0);
    ASSERT_NE(os, vyx::kNoHandle);
    ASSERT_EQ(vyx::platform::socket_bind(os, loopback()), 0);

    const UDTSOCKET first = UDT::socket(vyx::AddressFamily::kIpv4, kStream);
    const int small = 1200;
    ASSERT_EQ(UDT::setsockopt(first, 0, UDT_MSS, &small, sizeof small), 0);
    ASSERT_EQ(UDT::bindUDPSocket(first, os), 0);

    // A larger MSS, as after a change of the setting: it joins, at the multiplexer's MSS.
    const UDTSOCKET second = UDT::socket(vyx::AddressFamily::kIpv4, kStream);
    ASSERT_EQ(UDT::bindUDPSocket(second, os), 0);
    EXPECT_EQ(mssOf(second), small);
    EXPECT_EQ(portOf(second), portOf(first));

    EXPECT_EQ(UDT::close(first), 0);
    EXPECT_EQ(UDT::close(second), 0);
    // The collector closes the OS socket once, with the multiplexer; cleanup waits for it.
}

TEST_F(UDTApi, ReportsAClosedSocketUntilItIsCollected) {
    const UDTSOCKET u = UDT::socket(vyx::AddressFamily::kIpv4, kStream);
    ASSERT_EQ(UDT::bind(u, loopback()), 0);
    EXPECT_EQ(CUDTUnited::instance().getStatus(u), OPENED);
    EXPECT_EQ(UDT::close(u), 0);
    EXPECT_EQ(CUDTUnited::instance().getStatus(u), CLOSED);
    EXPECT_EQ(UDT::close(u), -1);
    UDT::cleanup();
    EXPECT_EQ(CUDTUnited::instance().getStatus(u), NONEXIST);
    ASSERT_EQ(UDT::startup(), 0);
}

TEST_F(UDTApi, SelectWithALimitOfZeroLooksOnce) {
    const UDTSOCKET u = UDT::socket(vyx::AddressFamily::kIpv4, kStream);
    ASSERT_EQ(UDT::bind(u, loopback()), 0);
    // Not connected: writable and readable at once (a later call tells why).
    const UDT::timeval zero{0, 0};
    UDTSOCKET r = u, w = u;
    EXPECT_EQ(UDT::selectOne(&r, &w, &zero), 2);
    EXPECT_EQ(r, u);
    EXPECT_EQ(w, u);
}

TEST_F(UDTApi, CleanupReleasesAThreadBlockedInAccept) {
    const UDTSOCKET listener = UDT::socket(vyx::AddressFamily::kIpv4, kStream);
    ASSERT_EQ(UDT::bind(listener, loopback()), 0);
    ASSERT_EQ(UDT::listen(listener, 1), 0);
    std::atomic<long> id = -1;
    std::atomic<bool> returned = false;
    std::thread acceptor([&] {
        id = vyx::test::system_thread_id();
        EXPECT_EQ(UDT::accept(listener, nullptr), INVALID_UDTSOCK);
        returned = true;
    });
    EXPECT_TRUE(vyx::test::eventually([&] { return id != -1 && vyx::test::thread_is_waiting(id); }));
    UDT::cleanup();
    EXPECT_TRUE(vyx::test::eventually([&] { return returned.load(); }));
    acceptor.join();
}

// A listener, a client connected to it over the loopback, and the server's end; the library started.
std::array<UDTSOCKET, 3> connectedPair() {
    auto address = *vyx::platform::parse_address("127.0.0.1");
    const UDTSOCKET listener = UDT::socket(address.family, kStream);
    EXPECT_EQ(UDT::bind(listener, address), 0);
    EXPECT_EQ(UDT::listen(listener, 1), 0);
    EXPECT_EQ(UDT::getsockname(listener, address), 0);
    const UDTSOCKET client = UDT::socket(address.family, kStream);
    EXPECT_EQ(UDT::connect(client, address), 0);
    const UDTSOCKET server = UDT::accept(listener, nullptr);
    EXPECT_NE(server, INVALID_UDTSOCK);
    return {listener, client, server};
}

// Closes a connected pair and its listener, and ends the library, with the n-th allocation from the
// first close on failed; whether that happened.
bool closeAllWithAllocationFailed(uint64_t n) {
    EXPECT_EQ(UDT::startup(), 0);
    const auto sockets = connectedPair();
    vyx::vyx_mem_fail_nth(n);
    for (const UDTSOCKET u : sockets) UDT::close(u);
    UDT::cleanup();
    const bool fired = vyx::vyx_mem_fault_fired();
    vyx::vyx_mem_fail_nth(0);
    return fired;
}

// Each allocation of the closes and of the collector's passes, its last one included, fails in turn:
// every socket is collected all the same, with all that it held.
TEST(UDTClose, OutOfMemoryLeavesNoSocketOrMemoryBehind) {
    // The record of the peer host, kept for the process's life.
    closeAllWithAllocationFailed(0);
    const vyx::MemoryUsage level = vyx::vyx_mem_usage();
    for (uint64_t n = 1; closeAllWithAllocationFailed(n); ++n) {
        EXPECT_EQ(UDT::socketCount(), 0u) << n;
        vyx::MemoryUsage now;
        EXPECT_TRUE(vyx::test::eventually([&] { return (now = vyx::vyx_mem_usage()) == level; }))
            << n << ": blocks " << level.blocks << " -> " << now.blocks;
        if (HasFailure()) break;
    }
}

// The step that went wrong, or 0.
int startWithoutThreads() {
    if (UDT::startup() != -1 || UDT::getlasterror().getErrorCode() != CUDTException::ETHREAD) return 1;
    if (UDT::socket(vyx::AddressFamily::kIpv4, kStream) != INVALID_UDTSOCK ||
        UDT::getlasterror().getErrorCode() != CUDTException::ETHREAD) {
        return 2;
    }
    if (UDT::cleanup() != 0) return 3;
    // The failed starts were not counted: this one tries again, rather than find the library running.
    if (UDT::startup() != -1) return 4;
    return 0;
}

TEST(UDTStartup, FailsWholeAndWithoutThrowingWhenItsCollectorCannotStart) {
    if (!vyx::test::can_refuse_new_threads()) GTEST_SKIP() << "threads cannot be refused here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(vyx::test::refuse_new_threads() ? startWithoutThreads() : 100),
                testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace VYX_UDT
