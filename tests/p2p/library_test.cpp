// The library as its user sees it: two of them punching through on loopback sockets, its worker on the
// kit's clock, its limits and its start and stop.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "kernel/clock.h"
#include "p2p/p2p.h"
#include "support/support.h"
#include "support/udp_socket.h"

namespace vyx {
namespace {

using test::eventually;

constexpr const char* kEid = "VYX-123456-ABCDE";
constexpr uint32_t kSession = 0x0A0B0C0D;
constexpr int kClientValue = 1;
constexpr int kDeviceValue = 2;

struct Result {
    P2pResult result;
    uint32_t session;
    std::string eid;
    std::optional<vyx_sock_addr_t> address;
    SocketHandle socket;
    int user_value;
};

// What the result proc and the log hook have seen; they take no context, so the record is the process's.
struct Seen {
    std::mutex lock;
    std::vector<Result> results;
    std::vector<std::string> lines;

    std::vector<Result> results_of(int user_value) {
        std::lock_guard hold(lock);
        std::vector<Result> found;
        for (const Result& r : results) {
            if (r.user_value == user_value) found.push_back(r);
        }
        return found;
    }

    size_t lines_with(std::string_view text) {
        std::lock_guard hold(lock);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
};

Seen* g_seen = nullptr;

void record_result(P2pResult result, uint32_t session, std::string_view eid, const vyx_sock_addr_t* address,
                   SocketHandle socket, int user_value) {
    std::lock_guard hold(g_seen->lock);
    g_seen->results.push_back({result, session, std::string(eid),
                               address ? std::optional(*address) : std::nullopt, socket, user_value});
}

void record_line(const char* text, int length) {
    std::lock_guard hold(g_seen->lock);
    g_seen->lines.emplace_back(text, length);
}

using test::UdpSocket;

class P2pLibraryTest : public testing::Test {
protected:
    P2pLibraryTest() {
        EXPECT_EQ(platform::sockets_startup(), 0);
        g_seen = &seen;
        p2p_set_log_proc(record_line);
    }

    ~P2pLibraryTest() override {
        client.stop();
        device.stop();
        stop_pump();
        p2p_set_log_proc(nullptr);
        g_seen = nullptr;
        platform::sockets_cleanup();
    }

    // Hands what the sockets receive to their libraries, as the kit's receive thread does.
    void start_pump(std::vector<std::pair<const UdpSocket*, P2pLibrary*>> routes) {
        pump = std::thread([this, routes] {
            while (!pump_stop) {
                platform::SocketSet readable, writable;
                for (const auto& route : routes) readable.add(route.first->handle());
                if (platform::socket_wait(readable, writable, 10) != 0) continue;
                for (const auto& [socket, library] : routes) {
                    if (!readable.contains(socket->handle())) continue;
                    vyx_sock_addr_t from;
                    const test::Bytes datagram = socket->take(&from);
                    if (!datagram.empty()) library->recv(socket->handle(), datagram, from);
                }
            }
        });
    }

    void stop_pump() {
        pump_stop = true;
        if (pump.joinable()) pump.join();
    }

    Seen seen;
    P2pLibrary client;
    P2pLibrary device;
    std::atomic<bool> pump_stop = false;
    std::thread pump;
};

TEST_F(P2pLibraryTest, TwoEndsPunchThroughAndEachReportsItsGoodCandidateOnce) {
    const UdpSocket client_socket, device_socket, silent;
    ASSERT_EQ(client.start(record_result), 0);
    ASSERT_EQ(device.start(record_result), 0);
    start_pump({{&client_socket, &client}, {&device_socket, &device}});

    // Only the client knows where the device is; the device learns the client from its requests.
    ASSERT_EQ(device.add_eid(kSession, kEid, kDeviceValue, kP2pRoleDevice), 0);
    ASSERT_EQ(client.add_eid(kSession, kEid, kClientValue, kP2pRoleClient), 0);
    ASSERT_EQ(client.add_candidate(kSession, kEid, silent.address(), client_socket.handle()), 0);
    ASSERT_EQ(client.add_candidate(kSession, kEid, device_socket.address(), client_socket.handle()), 0);

    // Both rounds are over once each end has given up its other checks.
    ASSERT_TRUE(eventually([&] { return seen.lines_with("All Check is completed") >= 2; }));
    client.stop();
    device.stop();
    stop_pump();

    const auto at_client = seen.results_of(kClientValue);
    ASSERT_EQ(at_client.size(), 1u);
    EXPECT_EQ(at_client[0].result, P2pResult::kSucceeded);
    EXPECT_EQ(at_client[0].session, kSession);
    EXPECT_EQ(at_client[0].eid, kEid);
    EXPECT_EQ(at_client[0].address, device_socket.address());
    EXPECT_EQ(at_client[0].socket, client_socket.handle());

    const auto at_device = seen.results_of(kDeviceValue);
    ASSERT_EQ(at_device.size(), 1u);
    EXPECT_EQ(at_device[0].result, P2pResult::kSucceeded);
    EXPECT_EQ(at_device[0].address, client_socket.address());
    EXPECT_EQ(at_device[0].socket, device_socket.handle());
}

// Moves the kit's clock on each time the unanswered candidate at `silent` has had a request, until the
// round has ended: the 8 requests and the wait after them take 25.5 s of the library's time.
int run_out(const UdpSocket& silent, Seen& seen, int user_value) {
    int requests = 0;
    for (;;) {
        bool asked = false;
        const bool moved = eventually([&] {
            asked = !silent.take().empty();
            return asked || !seen.results_of(user_value).empty();
        });
        if (!moved || !asked) return requests;
        ++requests;
        vyx_clock_shift(13'000);
    }
}

TEST_F(P2pLibraryTest, EveryCandidateFailingReportsTheEndOnce) {
    const UdpSocket client_socket, silent;
    ASSERT_EQ(client.start(record_result), 0);
    ASSERT_EQ(client.add_eid(kSession, kEid, kClientValue, kP2pRoleClient), 0);
    ASSERT_EQ(client.add_candidate(kSession, kEid, silent.address(), client_socket.handle()), 0);

    EXPECT_EQ(run_out(silent, seen, kClientValue), 8);
    client.stop();
    const auto results = seen.results_of(kClientValue);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].result, P2pResult::kAllDone);
    EXPECT_EQ(results[0].session, kSession);
    EXPECT_EQ(results[0].eid, kEid);
    EXPECT_EQ(results[0].address, std::nullopt);
    EXPECT_EQ(results[0].socket, kNoHandle);
    EXPECT_TRUE(silent.take().empty());
}

TEST_F(P2pLibraryTest, MalformedAndForeignDatagramsAreIgnored) {
    const UdpSocket device_socket, stranger;
    ASSERT_EQ(device.start(record_result), 0);
    ASSERT_EQ(device.add_eid(kSession, kEid, kDeviceValue, kP2pRoleDevice), 0);
    ASSERT_EQ(device.add_eid(kSession, "VYX-123456-OTHER", kDeviceValue, kP2pRoleDevice), 0);

    const auto request = p2p_write_request(kSession, p2p_eid(kEid), kP2pRoleClient);
    auto with = [&](size_t at, uint8_t value) {
        test::Bytes changed(request.begin(), request.end());
        changed[at] = value;
        return changed;
    };
    const test::Bytes ignored[] = {
        {},
        test::Bytes(request.begin(), request.begin() + 47),
        with(1, 7),                // another service
        with(9, 0x11),             // no magic
        with(11, 3),               // no type of ours
        with(15, 0x0E),            // another session
        with(31, 'X'),             // another device of the same session
        with(48, kP2pRoleDevice),  // from an end of the device's own role
        test::pattern(600),
    };
    for (const auto& datagram : ignored) {
        EXPECT_EQ(device.recv(device_socket.handle(), datagram, stranger.address()), 0);
    }
    // The one request that is ours is answered first, and alone.
    EXPECT_EQ(device.recv(device_socket.handle(), request, stranger.address()), 0);
    const test::Bytes answer = stranger.receive();
    ASSERT_EQ(answer.size(), request.size());
    EXPECT_EQ(answer[11], 0x02);
    EXPECT_EQ(seen.lines_with("Received p2p request"), 1u);
}

TEST_F(P2pLibraryTest, HoldsAtMost128SessionsAndReusesOneWhoseRoundHasEnded) {
    const UdpSocket client_socket, silent;
    ASSERT_EQ(client.start(record_result), 0);
    // The session that the start made is reused by the first add, so 128 fit.
    for (uint32_t session = 1; session <= kP2pMaxSessions; ++session) {
        ASSERT_EQ(client.add_eid(session, kEid, static_cast<int>(session), kP2pRoleClient), 0) << session;
    }
    EXPECT_EQ(client.add_eid(kP2pMaxSessions + 1, kEid, 0, kP2pRoleClient), 1);
    EXPECT_EQ(seen.lines_with("[P2P v1.0004] Faild to add new eid: too many eid, already (128)"), 1u);
    // Adding one that is there already needs no room.
    EXPECT_EQ(client.add_eid(1, kEid, 1, kP2pRoleClient), 0);

    ASSERT_EQ(client.add_candidate(1, kEid, silent.address(), client_socket.handle()), 0);
    run_out(silent, seen, 1);
    EXPECT_EQ(client.add_eid(kP2pMaxSessions + 1, kEid, 0, kP2pRoleClient), 0);
}

TEST_F(P2pLibraryTest, RefusesWhatItCannotHold) {
    const UdpSocket client_socket;
    EXPECT_EQ(client.add_eid(kSession, kEid, 0, kP2pRoleClient), 1);  // not started
    ASSERT_EQ(client.start(record_result), 0);
    EXPECT_EQ(client.add_eid(kSession, "", 0, kP2pRoleClient), 1);
    EXPECT_EQ(client.add_eid(kSession, std::string(33, 'x'), 0, kP2pRoleClient), 1);
    EXPECT_EQ(client.add_eid(kSession, std::string(32, 'x'), 0, kP2pRoleClient), 0);
    // No such session, or no address to send to.
    EXPECT_NE(client.add_candidate(kSession, kEid, test::loopback(4000), client_socket.handle()), 0);
    EXPECT_NE(client.add_candidate(kSession, std::string(32, 'x'), vyx_sock_addr_t{}, client_socket.handle()),
              0);
    EXPECT_EQ(
        client.add_candidate(kSession, std::string(32, 'x'), test::loopback(4000), client_socket.handle()),
        0);
}

TEST_F(P2pLibraryTest, StartsAgainAfterAStopWithNothingOfTheLastRun) {
    const UdpSocket client_socket;
    p2p_set_log_proc(nullptr);  // the record of its lines would count as the library's memory
    const test::LeakCheck leaks;
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(client.start(record_result), 0) << run;
        EXPECT_EQ(client.start(record_result), 1);
        // Running as soon as the start has returned.
        EXPECT_EQ(client.add_candidate(kSession, kEid, test::loopback(4000), client_socket.handle()), 1);
        ASSERT_EQ(client.add_eid(kSession, kEid, 0, kP2pRoleClient), 0);
        EXPECT_EQ(client.add_candidate(kSession, kEid, test::loopback(4000), client_socket.handle()), 0);
        client.stop();
        EXPECT_EQ(client.add_eid(kSession, kEid, 0, kP2pRoleClient), 1);
        EXPECT_EQ(client.recv(client_socket.handle(), p2p_write_request(kSession, p2p_eid(kEid), 2),
                              test::loopback(4000)),
                  1);
    }
}

// The kit's receive thread may go on handing in datagrams while the library stops and starts again.
TEST_F(P2pLibraryTest, DatagramsHandedInAcrossStopsAndStartsMeetNoFreedSession) {
    const UdpSocket device_socket, client_socket;
    p2p_set_log_proc(nullptr);
    const auto request = p2p_write_request(kSession, p2p_eid(kEid), kP2pRoleClient);
    std::atomic<bool> done = false;
    std::thread receiver([&] {
        while (!done) device.recv(device_socket.handle(), request, client_socket.address());
    });
    for (int run = 0; run < 100; ++run) {
        EXPECT_EQ(device.start(record_result), 0);
        EXPECT_EQ(device.add_eid(kSession, kEid, kDeviceValue, kP2pRoleDevice), 0);
        device.stop();
    }
    done = true;
    receiver.join();
}

TEST_F(P2pLibraryTest, TheProcessesLibraryStartsAndStops) {
    ASSERT_EQ(p2p_start(record_result), 0);
    EXPECT_EQ(p2p_add_eid(kSession, kEid, 0, kP2pRoleDevice), 0);
    p2p_stop();
    EXPECT_EQ(p2p_add_eid(kSession, kEid, 0, kP2pRoleDevice), 1);
    ASSERT_EQ(p2p_start(record_result), 0);
    p2p_stop();
}

bool g_said_no_thread = false;

void note_no_thread(const char* text, int length) {
    if (std::string_view(text, length) == "[P2P v1.0004] Failed to create thread") g_said_no_thread = true;
}

// Runs in a death test's child, which can start no thread.
int start_without_a_worker() {
    p2p_set_log_proc(note_no_thread);
    P2pLibrary library;
    if (library.start(record_result) != 1 || !g_said_no_thread) return 1;
    // Stopped, not half started.
    return library.add_eid(kSession, kEid, 0, kP2pRoleClient) == 1 ? 0 : 2;
}

TEST(P2pLibraryStart, FailsWithoutAWorkerAndLeavesTheLibraryStopped) {
    if (!test::can_refuse_new_threads()) GTEST_SKIP() << "threads cannot be refused here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(test::refuse_new_threads() ? start_without_a_worker() : 100),
                testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vyx
