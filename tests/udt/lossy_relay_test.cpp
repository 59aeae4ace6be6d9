// Two reliable-UDP sockets through a relay that drops, duplicates, reorders and delays datagrams, each
// choice drawn from a seed: streams both ways at once, with each controller, across the sequence wrap,
// past a reader that pauses, and a peer that falls silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "kernel/clock.h"
#include "platform/socket.h"
#include "support/support.h"
#include "support/udp_forwarder.h"
#include "support/udt_collected.h"
#include "udt/api.h"
#include "udt/hooks.h"

namespace VYX_UDT {
namespace {

using Clock = std::chrono::steady_clock;
namespace platform = vyx::platform;

using vyx::test::loopback;

// Percentages: a loss rate that still lets megabytes through quickly, and enough of the rest to exercise
// every path of the receiver.
constexpr vyx::test::LinkFaults kFaults{
    .drop = 3, .duplicate = 2, .reorder = 5, .delay_us = 1000, .jitter_us = 500, .reorder_delay_us = 4000};

// Between a client, which sends to `port()`, and a server on `server_port`.
class Relay : public vyx::test::UdpForwarder {
public:
    Relay(uint32_t seed, uint16_t server_port) : UdpForwarder(loopback(server_port), kFaults, seed) {}
    uint16_t port() const { return address().port; }
};

constexpr int kMss = 1200;
constexpr int kBytesEachWay = 2'000'000;
// Small, so that a paused reader fills it well before the stream ends.
constexpr int kReceiveBuffer = 200 * kMss;
constexpr int32_t kNearTheWrap = 0x7FFFFFFF - 300;

int32_t isn_near_the_wrap() {
    return kNearTheWrap;
}

std::vector<char> pattern(int size, int salt) {
    std::vector<char> out(static_cast<size_t>(size));
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7 + i / 251 + salt) & 0xFF);
    return out;
}

void send_all(UDTSOCKET u, const std::vector<char>& data) {
    for (size_t sent = 0; sent < data.size();) {
        const int n =
            UDT::send(u, data.data() + sent, static_cast<int>(std::min<size_t>(data.size() - sent, 64000)));
        ASSERT_GT(n, 0) << UDT::getlasterror().getErrorMessage();
        sent += static_cast<size_t>(n);
    }
}

int readable_packets(UDTSOCKET u) {
    int packets = 0;
    int length = sizeof packets;
    UDT::getsockopt(u, 0, UDT_RCVDATA, &packets, &length);
    return packets;
}

// With `pause`, the reader stops after its first bytes until its receive buffer is mostly full, so that
// the sender has to wait for the room that the reader frees.
std::vector<char> receive_all(UDTSOCKET u, size_t size, bool pause) {
    std::vector<char> in(size);
    size_t got = 0;
    while (got < size) {
        const int n = UDT::recv(u, in.data() + got, static_cast<int>(size - got));
        EXPECT_GT(n, 0) << UDT::getlasterror().getErrorMessage();
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (pause && got > size / 3) {
            EXPECT_TRUE(
                vyx::test::eventually([&] { return readable_packets(u) * kMss >= kReceiveBuffer / 2; }));
            pause = false;
        }
    }
    return in;
}

struct Case {
    bool bbr;
    bool near_the_wrap;
    bool reader_pauses;
    uint32_t seed;
};

class LossyRelayBase : public ::testing::Test {
protected:
    void SetUp() override {
        udt_clock_hook = vyx::vyx_get_time_us;
        ASSERT_GE(UDT::startup(), 0);
        remember_the_peer();
        leaks_.emplace();
    }

    void TearDown() override {
        udt_isn_hook = nullptr;
        leaks_.reset();
    }

    static UDTSOCKET open(bool bbr) {
        const UDTSOCKET u = UDT::socket(vyx::AddressFamily::kIpv4, 1);
        EXPECT_EQ(UDT::setsockopt(u, 0, UDT_MSS, &kMss, sizeof kMss), 0);
        EXPECT_EQ(UDT::setsockopt(u, 0, UDT_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer), 0);
        EXPECT_EQ(UDT::setsockopt(u, 0, UDT_USE_BBR, &bbr, sizeof bbr), 0);
        return u;
    }

    // The library keeps a record of each peer host for the process's life; one connection before the
    // leak check makes the loopback's part of the start.
    static void remember_the_peer() {
        const UDTSOCKET listener = open(false);
        ASSERT_EQ(UDT::bind(listener, loopback(0)), 0);
        ASSERT_EQ(UDT::listen(listener, 1), 0);
        vyx::vyx_sock_addr_t bound;
        ASSERT_EQ(UDT::getsockname(listener, bound), 0);
        const UDTSOCKET client = open(false);
        ASSERT_EQ(UDT::connect(client, loopback(bound.port)), 0);
        const UDTSOCKET server = UDT::accept(listener, nullptr);
        for (const UDTSOCKET u : {client, server, listener}) UDT::close(u);
        ASSERT_TRUE(vyx::test::eventually([] { return UDT::socketCount() == 0; }));
    }

    std::optional<vyx::test::LeakCheck> leaks_;
};

class LossyRelay : public LossyRelayBase, public ::testing::WithParamInterface<Case> {};

using SilentPeer = LossyRelayBase;

TEST_P(LossyRelay, MegabytesCrossIntactBothWaysAtOnce) {
    const Case& c = GetParam();
    if (c.near_the_wrap) udt_isn_hook = isn_near_the_wrap;
    const UDTSOCKET listener = open(c.bbr);
    ASSERT_EQ(UDT::bind(listener, loopback(0)), 0);
    ASSERT_EQ(UDT::listen(listener, 1), 0);
    vyx::vyx_sock_addr_t bound;
    ASSERT_EQ(UDT::getsockname(listener, bound), 0);
    {
        Relay relay(c.seed, bound.port);
        const UDTSOCKET client = open(c.bbr);
        ASSERT_EQ(UDT::connect(client, loopback(relay.port())), 0) << UDT::getlasterror().getErrorMessage();
        const UDTSOCKET server = UDT::accept(listener, nullptr);
        ASSERT_NE(server, INVALID_UDTSOCK);
        CCC* cc = nullptr;
        int length = sizeof cc;
        ASSERT_EQ(UDT::getsockopt(client, 0, UDT_CC, &cc, &length), 0);
        EXPECT_EQ(cc->getType(), c.bbr ? 2 : 1);

        const auto up = pattern(kBytesEachWay, 1);
        const auto down = pattern(kBytesEachWay, 2);
        std::vector<char> heard_up, heard_down;
        {
            std::jthread a([&] { send_all(client, up); });
            std::jthread b([&] { send_all(server, down); });
            std::jthread d([&] { heard_down = receive_all(client, down.size(), false); });
            heard_up = receive_all(server, up.size(), c.reader_pauses);
        }
        EXPECT_TRUE(heard_up == up);
        EXPECT_TRUE(heard_down == down);

        // Silence: the kit's clock is moved on until the engine gives the peer up, which it must not do
        // before the peer has been silent for five seconds.
        relay.fall_silent();
        const bool blocking = false;
        ASSERT_EQ(UDT::setsockopt(client, 0, UDT_RCVSYN, &blocking, sizeof blocking), 0);
        const uint64_t silent_since = vyx::vyx_get_time_us();
        const auto broken = [&] {
            char byte;
            return UDT::recv(client, &byte, 1) < 0 &&
                   UDT::getlasterror().getErrorCode() == CUDTException::ECONNLOST;
        };
        // In small steps: the engine looks at its timers on threads of its own, and a clock that runs far
        // ahead of them would count their lateness as silence.
        ASSERT_TRUE(vyx::test::eventually([&] {
            if (broken()) return true;
            vyx::vyx_clock_shift(10);
            return false;
        }));
        const uint64_t silence_us = vyx::vyx_get_time_us() - silent_since;
        EXPECT_GE(silence_us, 5'000'000u);
        EXPECT_LE(silence_us, 60'000'000u);
        for (const UDTSOCKET u : {client, server}) UDT::close(u);
    }
    UDT::close(listener);
    EXPECT_TRUE(vyx::test::eventually([] { return UDT::socketCount() == 0; }));
}

// A close that leaves data unsent lingers, but not past the moment the peer is found dead: nothing more
// can be delivered, and the socket's port and threads are wanted back.
TEST_F(SilentPeer, EndsTheLingerOfACloseWithDataUnsent) {
    const UDTSOCKET listener = open(true);
    ASSERT_EQ(UDT::bind(listener, loopback(0)), 0);
    ASSERT_EQ(UDT::listen(listener, 1), 0);
    vyx::vyx_sock_addr_t bound;
    ASSERT_EQ(UDT::getsockname(listener, bound), 0);
    {
        Relay relay(5, bound.port);
        const UDTSOCKET client = open(true);
        ASSERT_EQ(UDT::connect(client, loopback(relay.port())), 0) << UDT::getlasterror().getErrorMessage();
        const UDTSOCKET server = UDT::accept(listener, nullptr);
        ASSERT_NE(server, INVALID_UDTSOCK);

        relay.fall_silent();
        const bool blocking = false;  // as the socket driver makes every socket
        ASSERT_EQ(UDT::setsockopt(client, 0, UDT_SNDSYN, &blocking, sizeof blocking), 0);
        const auto data = pattern(100'000, 3);
        ASSERT_GT(UDT::send(client, data.data(), static_cast<int>(data.size())), 0);
        ASSERT_EQ(UDT::close(client), 0);
        ASSERT_EQ(CUDTUnited::instance().getStatus(client), CLOSED);

        // Well short of the linger's 180 s, though past what finding the peer dead takes (about 50 s).
        constexpr uint64_t kMovedUs = 100'000'000;
        const uint64_t closed_at = vyx::vyx_get_time_us();
        EXPECT_TRUE(vyx::test::eventually([&] {
            if (CUDTUnited::instance().getStatus(client) == NONEXIST) return true;
            if (vyx::vyx_get_time_us() - closed_at < kMovedUs) vyx::vyx_clock_shift(10);
            return false;
        }));
        UDT::close(server);
    }
    UDT::close(listener);
    EXPECT_TRUE(vyx::test::eventually([] {
        if (UDT::socketCount() == 0) return true;
        vyx::vyx_clock_shift(10);  // the listener's rest
        return false;
    }));
}

INSTANTIATE_TEST_SUITE_P(Seeded, LossyRelay,
                         ::testing::Values(Case{false, false, false, 1}, Case{true, false, false, 2},
                                           Case{false, true, true, 3}, Case{true, true, true, 4}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             const Case& c = param.param;
                             return std::string(c.bbr ? "Bbr" : "Native") +
                                    (c.near_the_wrap ? "AcrossTheWrap" : "") +
                                    (c.reader_pauses ? "WithAPausingReader" : "");
                         });

}  // namespace
}  // namespace VYX_UDT
