// A close is safe at any moment, from any thread and from any callback.

#include <array>
#include <random>
#include <thread>

#include "kernel/log.h"
#include "vyxtp/conn/conn_fixture.h"
#include "vyxtp/conn/conn_worker.h"

namespace vyx::test {
namespace {

using ::testing::ElementsAre;
using CloseTest = ConnTest;

// What the listener service of one test heard. Only the driving thread or the teardown writes it.
std::vector<std::pair<int, int>> g_listener_calls;

TEST_F(CloseTest, FromItsOwnCallbackIsTheLastCallback) {
    std::atomic<const char*> close_in = "";
    on_call([&](const Call& call) {
        if (call.is("event 1")) open(call.conn, kFloodService);
        if (!call.is(close_in.load())) return;
        close(call.conn);
        EXPECT_EQ(open(call.conn, kEchoService), VYXC_ERR_NOT_READY);
    });
    TestDevice device;
    std::vector<std::string> expected{"closed 0"};
    for (const char* callback : {"event 1 0", "start 0 ", "data frame"}) {
        close_in = callback;
        expected.insert(expected.end() - 1, callback);
        const int conn = connect(device.address());
        ASSERT_TRUE(wait_until_gone(conn));
        EXPECT_EQ(calls(conn), expected);
    }
    stop_kit();
}

TEST_F(CloseTest, FromTheSetUpThreadsCallbackDoesNotWaitForItself) {
    on_call([](const Call& call) { close(call.conn); });
    LogCapture log;
    const int conn = connect("127.0.0.1", -1);
    ASSERT_TRUE(wait_until_gone(conn));
    EXPECT_THAT(calls(conn), ElementsAre("event 1 -5", "closed 0"));
    EXPECT_FALSE(log.contains("wait work thread timeout"));
}

TEST_F(CloseTest, FromAnApplicationThreadWaitsForTheRunningCallback) {
    std::atomic<bool> inside = false, may_return = false, returned = false;
    on_call([&](const Call& call) {
        if (!call.is("data")) return;
        inside = true;
        EXPECT_TRUE(eventually([&] { return may_return.load(); }));
        returned = true;
    });
    TestDevice device;
    const ConnRef conn = vyx_conn_get(kKindAdk, log_in(device));
    open(conn->id, kFloodService);
    ASSERT_TRUE(eventually([&] { return inside.load(); }));

    const auto close_and_check = [&] {
        vyx_conn_disconnect(*conn);
        EXPECT_TRUE(returned);
    };
    std::thread first(close_and_check), second(close_and_check);
    EXPECT_TRUE(eventually([&] { return !conn->gate.is_open(); }));
    // The worker is held up, and nothing else is.
    const int other = connect(device.address());
    EXPECT_TRUE(eventually([&] { return device.sessions() == 2; }));
    close(other);

    may_return = true;
    first.join();
    second.join();
    EXPECT_THAT(calls(conn->id), ElementsAre("event 1 0", "start 0 ", "data frame", "closed 0"));
    stop_kit();
}

TEST_F(CloseTest, TwoWorkersCloseEachOthersConnections) {
    g_vyx_worker_instance_max_size = 1;
    std::array<std::atomic<int>, 2> conns{};
    std::atomic<int> inside = 0, closed = 0;
    on_call([&](const Call& call) {
        if (!call.is("data")) return;
        ++inside;
        EXPECT_TRUE(eventually([&] { return inside == 2; }));
        close(call.conn == conns[0] ? conns[1] : conns[0]);
        ++closed;
        EXPECT_TRUE(eventually([&] { return closed == 2; }));
    });
    TestDevice device;
    for (auto& conn : conns) conn = log_in(device);
    for (auto& conn : conns) open(conn, kFloodService);
    for (auto& conn : conns) EXPECT_TRUE(wait_until_gone(conn));
    stop_kit();
}

TEST_F(CloseTest, ACallbackThatThrowsEndsOnlyItsOwnConnection) {
    on_call([](const Call& call) {
        if (call.is("data")) throw std::bad_alloc();
    });
    TestDevice device;
    const int unlucky = log_in(device), other = log_in(device);
    open(unlucky, kFloodService);
    EXPECT_TRUE(wait_for(unlucky, "event 3 -11"));
    EXPECT_EQ(rpc(other, kEchoCommand), 0);
}

TEST_F(CloseTest, ReleasingTheContextClosesWhatIsLiveAndFreesABlockedCallback) {
    TestDevice device;
    const int first = log_in(device), second = log_in(device);
    stop_kit();
    EXPECT_THAT(calls(first), ElementsAre("event 1 0", "closed 0"));
    EXPECT_THAT(calls(second), ElementsAre("event 1 0", "closed 0"));
    EXPECT_TRUE(eventually([&] { return device.sessions() == 0; }));
    EXPECT_FALSE(vyx_conn_alloc());

    // The rpc cannot be answered, as its own worker is the one that waits.
    std::atomic<int> target = -1, result = 1;
    std::atomic<bool> inside = false;
    on_call([&](const Call& call) {
        if (call.is("data") && !inside.exchange(true)) result = rpc(target, kEchoCommand);
    });
    start_kit();
    const int caller = connect(device.address());
    target = connect(device.address());
    ASSERT_TRUE(eventually([&] { return open(target, kEchoService) > 0; }));
    ASSERT_TRUE(eventually([&] { return open(caller, kFloodService) > 0; }));
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    stop_kit();
    EXPECT_LT(result, 0);
}

// The set-up threads of connections that are still connecting, and of one closed from another's
// callback, are all waited for: none of them runs on after the release.
TEST_F(CloseTest, ReleasingTheContextWaitsForEverySetUpThread) {
    static std::atomic<int> inside, left;
    static std::atomic<bool> may_leave;
    inside = left = 0;
    may_leave = false;
    vyx_sdk_ctx(kKindAdk).encrypt_type_proc = [](const vyx_sock_addr_t&) {
        ++inside;
        EXPECT_TRUE(eventually([] { return may_leave.load(); }));
        ++left;
        return -1;
    };
    TestDevice device;
    const int caller = log_in(device);
    const int closed_by_callback = connect(device.address(), kPassword, kEncryptUnknown);
    const int still_connecting = connect(device.address(), kPassword, kEncryptUnknown);
    ASSERT_TRUE(eventually([] { return inside == 2; }));
    on_call([&](const Call& call) {
        if (call.conn == caller && call.is("data")) close(closed_by_callback);
    });
    open(caller, kFloodService);
    ASSERT_TRUE(wait_until_gone(closed_by_callback));

    std::atomic<int> left_when_released = -1;
    std::thread release([&] {
        stop_kit();
        left_when_released = left.load();
    });
    EXPECT_TRUE(eventually([&] { return !vyx_conn_exists(kKindAdk, still_connecting); }));
    may_leave = true;
    release.join();
    EXPECT_EQ(left_when_released, 2);
    EXPECT_THAT(calls(still_connecting), ElementsAre("closed 0"));
}

// A service that closes the connection when it hears of its end silences the services after it (the
// command service, which shares its id) and the connect event; the teardown then tells every service.
TEST_F(CloseTest, AServiceThatClosesWhenToldOfTheEndSilencesTheRest) {
    static constexpr vyx_service_t kListener{.id = kServiceCmd,
                                             .conn_closed_proc = [](int conn, int ec, const char*) {
                                                 ConnTest::close(conn);
                                                 g_listener_calls.push_back({conn, ec});
                                             }};
    g_listener_calls.clear();
    vyx_sdk_ctx(kKindAdk).stream_services.add(kListener);
    TestDevice device;
    const int conn = log_in(device);
    device.send_garbage();
    ASSERT_TRUE(wait_until_gone(conn));
    EXPECT_THAT(calls(conn), ElementsAre("event 1 0", "closed 0"));
    EXPECT_THAT(g_listener_calls,
                ElementsAre(std::pair(conn, VYXC_ERR_CONNECTION_ABORT), std::pair(conn, 0)));
    std::vector<std::pair<int, int>>().swap(g_listener_calls);
}

// Stopping the pool before the context ends the connections it still carries, with their teardown.
TEST_F(CloseTest, ReleasingThePoolFirstEndsWhatItCarries) {
    TestDevice device;
    const int conn = log_in(device);
    vyx_conn_worker_release();
    EXPECT_THAT(calls(conn), ElementsAre("event 1 0", "closed 0"));
    EXPECT_TRUE(eventually([&] { return device.sessions() == 0; }));
    EXPECT_FALSE(vyx_conn_exists(kKindAdk, conn));
}

// Threads connect, open, send and close at random moments, their own connections and each other's,
// and so do the callbacks.
TEST_F(CloseTest, RacingCallersAndCallbacks) {
    constexpr int kThreads = 8, kRounds = 40;
    struct Watch {
        std::atomic<int> running = 0;
        std::atomic<bool> closed = false;
    };
    std::vector<Watch> watches(kThreads * kRounds);
    std::atomic<int> newest = 0, frames = 0;
    std::atomic<unsigned> ticket = 0;
    g_vyx_worker_instance_max_size = 2;

    on_call([&](const Call& call) {
        // The watch comes by user data, as ids are reused on a slow machine.
        auto* watch = static_cast<Watch*>(vyx_conn_get_user_data(call.conn));
        ASSERT_NE(watch, nullptr);
        EXPECT_FALSE(watch->closed) << call.what;
        EXPECT_EQ(++watch->running, 1) << call.what;
        if (call.is("event 1 0")) open(call.conn, kFloodService);
        if (call.is("data")) ++frames;
        switch (ticket++ % 32) {
            case 0:
                close(call.conn);
                break;
            case 1:
                close(newest);
                break;
            case 2:
                open(call.conn, kEchoService);
                break;
            case 3:
                vyx_conn_close_stream(*vyx_conn_get(kKindAdk, call.conn), call.stream);
                break;
            default:
                send(call.conn, call.stream, "from a callback");
        }
        --watch->running;
    });

    TestDevice device;
    const auto caller = [&](int index) {
        std::minstd_rand random(index + 1);
        for (int round = 0; round < kRounds; ++round) {
            Watch& watch = watches[index * kRounds + round];
            const ConnRef conn = vyx_conn_alloc();
            conn->user_data = &watch;
            vyx_conn_connect_host(*conn, "127.0.0.1", device.address().port, kUser, kPassword, true);
            newest = conn->id;
            if (random() % 2) {
                // Aims at the set-up thread's connect and bind.
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
            } else {
                int stream = -1;
                EXPECT_TRUE(eventually(
                    [&] { return (stream = open(conn->id, kEchoService)) > 0 || !conn->running.running(); }));
                for (auto calls = random() % 3; calls > 0; --calls) rpc(conn->id, kEchoCommand);
                send(conn->id, stream, "from a thread");
                if (random() % 4 == 0) close(newest);
            }
            vyx_conn_disconnect(*conn);
            EXPECT_EQ(watch.running, 0);
            watch.closed = true;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(caller, i);
    for (auto& thread : threads) thread.join();
    stop_kit();
    EXPECT_GT(frames, 0);
}

}  // namespace
}  // namespace vyx::test
