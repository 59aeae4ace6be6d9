// Two reliable-UDP sockets over loopback: set-up, a stream both ways, BBR and native, what makes data
// readable and a stopped sender go on, and close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "kernel/clock.h"
#include "platform/clock.h"
#include "support/support.h"
#include "support/udt_collected.h"
#include "udt/api.h"
#include "udt/core.h"
#include "udt/core_access.h"
#include "udt/hooks.h"

namespace VYX_UDT {
namespace {

using vyx::test::loopback;

struct Pair {
    UDTSOCKET listener = INVALID_UDTSOCK;
    UDTSOCKET client = INVALID_UDTSOCK;
    UDTSOCKET server = INVALID_UDTSOCK;
};

// `mss` 0 keeps the default. With `client_cc`, the client runs a controller of that factory's (BBR must
// then be off). `rcvbuf`: the receive buffer of the accepted socket in bytes, 0 for the default.
Pair connect_pair(bool bbr, int mss = 0, const CCCVirtualFactory* client_cc = nullptr, int rcvbuf = 0) {
    Pair p;
    UDT::startup();
    const bool flag = bbr;
    p.listener = UDT::socket(vyx::AddressFamily::kIpv4, 1);
    p.client = UDT::socket(vyx::AddressFamily::kIpv4, 1);
    if (mss > 0) {
        EXPECT_EQ(UDT::setsockopt(p.listener, 0, UDT_MSS, &mss, sizeof(mss)), 0);
        EXPECT_EQ(UDT::setsockopt(p.client, 0, UDT_MSS, &mss, sizeof(mss)), 0);
    }
    EXPECT_EQ(UDT::setsockopt(p.listener, 0, UDT_USE_BBR, &flag, sizeof(flag)), 0);
    if (rcvbuf > 0) {
        EXPECT_EQ(UDT::setsockopt(p.listener, 0, UDT_RCVBUF, &rcvbuf, sizeof(rcvbuf)), 0);
    }
    EXPECT_EQ(UDT::bind(p.listener, loopback(0)), 0);
    EXPECT_EQ(UDT::listen(p.listener, 4), 0);
    vyx::vyx_sock_addr_t bound;
    EXPECT_EQ(UDT::getsockname(p.listener, bound), 0);

    if (client_cc) {
        EXPECT_EQ(UDT::setsockopt(p.client, 0, UDT_CC, &client_cc, sizeof(client_cc)), 0);
    }
    EXPECT_EQ(UDT::connect(p.client, loopback(bound.port)), 0) << UDT::getlasterror().getErrorMessage();
    vyx::vyx_sock_addr_t peer;
    p.server = UDT::accept(p.listener, &peer);
    EXPECT_NE(p.server, INVALID_UDTSOCK);
    return p;
}

void close_pair(const Pair& p) {
    UDT::close(p.client);
    UDT::close(p.server);
    UDT::close(p.listener);
    UDT::cleanup();
}

// Sends `size` bytes one way and checks every byte on the other side.
void stream(UDTSOCKET from, UDTSOCKET to, int size) {
    std::vector<char> out(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) out[static_cast<size_t>(i)] = static_cast<char>(i * 7 + i / 251);
    std::thread sender([&] {
        int sent = 0;
        while (sent < size) {
            const int n = UDT::send(from, out.data() + sent, std::min(size - sent, 100000));
            ASSERT_GT(n, 0) << UDT::getlasterror().getErrorMessage();
            sent += n;
        }
    });
    std::vector<char> in(static_cast<size_t>(size));
    int got = 0;
    while (got < size) {
        const int n = UDT::recv(to, in.data() + got, size - got);
        ASSERT_GT(n, 0) << UDT::getlasterror().getErrorMessage();
        got += n;
    }
    sender.join();
    EXPECT_EQ(in, out);
}

// The protocol's microseconds while the timers are held back: where the kit's clock would be.
std::atomic<int64_t> g_protocol_offset_us = 0;
uint64_t protocol_time_us() {
    return vyx::platform::monotonic_us() + static_cast<uint64_t>(g_protocol_offset_us.load());
}

// Holds the engines' timers back: the kit's clock, which they run on, goes back a minute, longer than
// any test waits for a condition, while the protocol's microseconds (time stamps, the pacing of BBR's
// loss reports) run on. Until a timer is set anew, only a packet or the reader makes anything happen.
// `sender` must have nothing in its send schedule, whose due times are on the same clock.
class TimersHeldBack {
public:
    explicit TimersHeldBack(const CUDT& sender) {
        g_protocol_offset_us = static_cast<int64_t>(vyx::vyx_get_time_us() - vyx::platform::monotonic_us());
        previous_ = udt_clock_hook.exchange(protocol_time_us);
        while (vyx::test::eventually([&] { return CUDTTestAccess::nextSendTime(sender) == 0; })) {
            vyx::vyx_clock_shift(-kBackMs);
            // A packet sent just before would be followed a minute late: once more.
            const uint64_t next = CUDTTestAccess::nextSendTime(sender);
            if (next == 0 || next <= vyx::vyx_get_time_us()) return;
            vyx::vyx_clock_shift(kBackMs);
        }
        ADD_FAILURE() << "the sender never rested";
        vyx::vyx_clock_shift(-kBackMs);
    }
    ~TimersHeldBack() {
        vyx::vyx_clock_shift(kBackMs);
        udt_clock_hook = previous_;
    }

private:
    static constexpr int64_t kBackMs = 60'000;
    udt_clock_hook_t previous_ = nullptr;
};

// Reads what is readable, without waiting.
void read_ready(UDTSOCKET u, std::vector<char>& into) {
    char buf[65536];
    for (int n; (n = UDT::recv(u, buf, sizeof buf)) > 0;) into.insert(into.end(), buf, buf + n);
}

std::vector<char> bytes(int size, int seed) {
    std::vector<char> out(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) out[static_cast<size_t>(i)] = static_cast<char>(i * 13 + seed);
    return out;
}

class Loopback : public ::testing::TestWithParam<bool> {};

TEST_P(Loopback, ALoneMessageIsReadableWithoutWaitingForATimer) {
    const Pair p = connect_pair(GetParam());
    const bool blocking = false;
    ASSERT_EQ(UDT::setsockopt(p.server, 0, UDT_RCVSYN, &blocking, sizeof blocking), 0);
    CUDT* client = CUDTUnited::instance().lookup(p.client);
    ASSERT_NE(client, nullptr);
    {
        const TimersHeldBack held(*client);
        // One packet shorter than the payload, then two full ones, the second ending the message.
        for (const int size : {1000, 2 * client->getPayloadSize()}) {
            SCOPED_TRACE(size);
            const auto out = bytes(size, size);
            ASSERT_EQ(UDT::send(p.client, out.data(), size), size);
            std::vector<char> in;
            EXPECT_TRUE(vyx::test::eventually([&] {
                read_ready(p.server, in);
                return in.size() >= out.size();
            }));
            EXPECT_EQ(in, out);
        }
    }
    close_pair(p);
}

TEST_P(Loopback, AReadThatEmptiesAFullBufferRestartsTheSenderWithoutATimer) {
    const Pair p = connect_pair(GetParam(), 0, nullptr, 1);  // the smallest buffer: 32 slots, 31 packets
    const bool blocking = false;
    ASSERT_EQ(UDT::setsockopt(p.server, 0, UDT_RCVSYN, &blocking, sizeof blocking), 0);
    CUDT* client = CUDTUnited::instance().lookup(p.client);
    CUDT* server = CUDTUnited::instance().lookup(p.server);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);

    // A failure leaves data unsent: the close must not wait for it.
    const linger no_linger{0, 0};
    ASSERT_EQ(UDT::setsockopt(p.client, 0, UDT_LINGER, &no_linger, sizeof no_linger), 0);

    // Four buffers' worth to a reader that waits: the buffer fills, every packet in it acknowledged,
    // and the sender spends the least window an ACK offers on two packets that find no room.
    constexpr int kRoom = 31;
    const auto out = bytes(4 * kRoom * client->getPayloadSize(), 1);
    ASSERT_EQ(UDT::send(p.client, out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    ASSERT_TRUE(vyx::test::eventually(
        [&] { return server->getRcvDataSize() == kRoom && client->getFlightSpan() == 2; }));
    {
        // Neither side hears from the other now but through a timer, and they are held back: only the
        // reader can get the data moving again.
        const TimersHeldBack held(*client);
        std::vector<char> in;
        EXPECT_TRUE(vyx::test::eventually([&] {
            read_ready(p.server, in);
            return in.size() >= out.size();
        }));
        EXPECT_TRUE(in == out);
    }
    close_pair(p);
}

TEST_P(Loopback, ConnectsAndCarriesAStreamBothWays) {
    const Pair p = connect_pair(GetParam());
    CUDT* client = CUDTUnited::instance().lookup(p.client);
    ASSERT_NE(client, nullptr);
    CCC* cc = nullptr;
    int len = sizeof(cc);
    ASSERT_EQ(UDT::getsockopt(p.client, 0, UDT_CC, &cc, &len), 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->getType(), GetParam() ? 2 : 1);

    stream(p.client, p.server, 3'000'000);
    stream(p.server, p.client, 200'000);

    int state = 0;
    len = sizeof(state);
    ASSERT_EQ(UDT::getsockopt(p.client, 0, UDT_STATE, &state, &len), 0);
    EXPECT_EQ(state, CONNECTED);
    close_pair(p);
}

// The smallest MSS: 48-byte payloads, into which the handshake and the BBR ACK just fit.
TEST_P(Loopback, TheSmallestMSSConnectsAndCarriesAStream) {
    const Pair p = connect_pair(GetParam(), 104);
    ASSERT_NE(p.server, INVALID_UDTSOCK);
    stream(p.client, p.server, 100'000);
    stream(p.server, p.client, 20'000);
    close_pair(p);
}

INSTANTIATE_TEST_SUITE_P(Controllers, Loopback, ::testing::Bool());

// A listener of streams refuses a datagram socket once its cookie has come back.
TEST(LoopbackConnect, ARejectionNeverConnects) {
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking);
        UDT::startup();
        const UDTSOCKET listener = UDT::socket(vyx::AddressFamily::kIpv4, 1);
        ASSERT_EQ(UDT::bind(listener, loopback(0)), 0);
        ASSERT_EQ(UDT::listen(listener, 4), 0);
        vyx::vyx_sock_addr_t bound;
        ASSERT_EQ(UDT::getsockname(listener, bound), 0);

        const UDTSOCKET client = UDT::socket(vyx::AddressFamily::kIpv4, 2);
        ASSERT_EQ(UDT::setsockopt(client, 0, UDT_RCVSYN, &blocking, sizeof(blocking)), 0);
        // The collector closes a broken socket on its next pass, after which the handle is unknown: only a
        // broken socket is taken that way, as this one is never closed here before the end.
        const auto state_of = [client] {
            int state = 0;
            int len = sizeof(state);
            return UDT::getsockopt(client, 0, UDT_STATE, &state, &len) == 0 ? state : BROKEN;
        };
        int state = 0;
        if (blocking) {
            EXPECT_EQ(UDT::connect(client, loopback(bound.port)), -1);
            EXPECT_EQ(UDT::getlasterror().getErrorCode(), CUDTException::ECONNREJ);
        } else {
            // The receive thread sends the second request and takes the rejection.
            ASSERT_EQ(UDT::connect(client, loopback(bound.port)), 0);
            for (int i = 0; i < 5000; ++i) {
                state = state_of();
                if (state != CONNECTING) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(state, BROKEN);
        }
        EXPECT_NE(state_of(), CONNECTED);
        UDT::close(client);
        UDT::close(listener);
        UDT::cleanup();
    }
}

TEST(LoopbackClose, ThePeerSeesTheShutdown) {
    const Pair p = connect_pair(true);
    const bool blocking = false;
    ASSERT_EQ(UDT::setsockopt(p.server, 0, UDT_RCVSYN, &blocking, sizeof(blocking)), 0);
    UDT::close(p.client);
    char byte;
    int result = 0;
    for (int i = 0; i < 5000; ++i) {
        result = UDT::recv(p.server, &byte, 1);
        if (result < 0 && UDT::getlasterror().getErrorCode() == CUDTException::ECONNLOST) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(UDT::getlasterror().getErrorCode(), CUDTException::ECONNLOST);
    UDT::close(p.server);
    UDT::close(p.listener);
    UDT::cleanup();
}

// What an application's controller saw: calls made at once, and calls after its close.
struct CallLog {
    std::mutex lock;
    std::condition_variable changed;
    int inside = 0;
    bool hold = false;  // the next received packet's call waits
    bool held = false;
    int closes = 0;
    bool close_during_call = false;
    bool call_after_close = false;
};

class WatchedCC final : public CUDTCC {
public:
    explicit WatchedCC(std::shared_ptr<CallLog> log) : m_Log(std::move(log)) {}

    void onACK(int32_t ack, const CRateSample* sample) override {
        const Call call(*m_Log);
        CUDTCC::onACK(ack, sample);
    }
    void onLoss(std::span<const int32_t> losses, const CRateSample* sample) override {
        const Call call(*m_Log);
        CUDTCC::onLoss(losses, sample);
    }
    void onTimeout() override {
        const Call call(*m_Log);
        CUDTCC::onTimeout();
    }
    void onPktReceived(const CPacket* /*packet*/) override {
        const Call call(*m_Log);
        std::unique_lock lock(m_Log->lock);
        if (!m_Log->hold) return;
        m_Log->hold = false;
        m_Log->held = true;
        m_Log->changed.notify_all();
        // Ample time for a close that does not wait for the receive thread to reach this controller.
        m_Log->changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return m_Log->closes > 0; });
    }
    void close() override {
        const std::lock_guard lock(m_Log->lock);
        if (m_Log->inside > 0) m_Log->close_during_call = true;
        ++m_Log->closes;
        m_Log->changed.notify_all();
    }

private:
    class Call {
    public:
        explicit Call(CallLog& log) : m_Log(log) {
            const std::lock_guard lock(m_Log.lock);
            if (m_Log.closes > 0) m_Log.call_after_close = true;
            ++m_Log.inside;
        }
        ~Call() {
            const std::lock_guard lock(m_Log.lock);
            --m_Log.inside;
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        CallLog& m_Log;
    };

    std::shared_ptr<CallLog> m_Log;
};

class WatchedFactory final : public CCCVirtualFactory {
public:
    explicit WatchedFactory(std::shared_ptr<CallLog> log) : m_Log(std::move(log)) {}
    std::unique_ptr<CCC> create() const override { return std::make_unique<WatchedCC>(m_Log); }
    std::unique_ptr<CCCVirtualFactory> clone() const override {
        return std::make_unique<WatchedFactory>(m_Log);
    }

private:
    std::shared_ptr<CallLog> m_Log;
};

TEST(LoopbackClose, AnApplicationsControllerIsClosedOnceNothingElseCallsIt) {
    const auto log = std::make_shared<CallLog>();
    const WatchedFactory factory(log);
    const Pair p = connect_pair(false, 0, &factory);
    {
        const std::lock_guard lock(log->lock);
        log->hold = true;
    }
    ASSERT_EQ(UDT::send(p.server, "x", 1), 1);
    {
        std::unique_lock lock(log->lock);
        ASSERT_TRUE(log->changed.wait_for(lock, std::chrono::seconds(10), [&] { return log->held; }));
    }
    // The application closes while the client's receive thread is inside the controller.
    UDT::close(p.client);
    close_pair(p);  // cleanup destroys every engine

    const std::lock_guard lock(log->lock);
    EXPECT_EQ(log->closes, 1);
    EXPECT_FALSE(log->close_during_call);
    EXPECT_FALSE(log->call_after_close);
    udt_use_bbr = true;
}

TEST(LoopbackConnect, ASilentPeerTimesOut) {
    UDT::startup();
    // A bound UDP port that never answers.
    const UDTSOCKET mute = UDT::socket(vyx::AddressFamily::kIpv4, 1);
    ASSERT_EQ(UDT::bind(mute, loopback(0)), 0);
    vyx::vyx_sock_addr_t bound;
    ASSERT_EQ(UDT::getsockname(mute, bound), 0);
    const UDTSOCKET client = UDT::socket(vyx::AddressFamily::kIpv4, 1);
    EXPECT_EQ(UDT::connect(client, loopback(bound.port)), -1);
    EXPECT_EQ(UDT::getlasterror().getErrorCode(), CUDTException::ENOSERVER);
    UDT::close(client);
    UDT::close(mute);
    UDT::cleanup();
}

}  // namespace
}  // namespace VYX_UDT
