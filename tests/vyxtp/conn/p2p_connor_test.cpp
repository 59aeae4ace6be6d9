// The traversal connector on loopback sockets: hole punching to a peer of the other role, the connect
// test against hand-written bytes, its schedule on the kit's clock, and what it refuses.
#include "vyxtp/conn/p2p_connor.h"

#include <mutex>
#include <thread>

#include "kernel/clock.h"
#include "p2p/p2p.h"
#include "support/support.h"
#include "support/udp_socket.h"
#include "vyx_client.h"

namespace vyx {
namespace {

using test::eventually;
using test::hex;
using test::to_hex;

constexpr const char* kEid = "VYX-1";
constexpr uint32_t kSession = 0x01020304;

// {eid "VYX-1", session 0x01020304} behind the connect test's header.
constexpr const char* kBody = "0A 05 'VYX-1' 10 84 86 88 08";
const test::Bytes kRequest = hex(std::string("01 07 03 01 0000000C") + kBody);
const test::Bytes kResult = hex(std::string("01 07 03 02 0000000C") + kBody);

struct Outcome {
    int error;
    uint32_t tag;
    std::optional<vyx_sock_addr_t> peer;
    SocketHandle socket;
    uint64_t at_ms;
};

// The result proc takes no context of the test's, so what it sees is the process's.
struct Outcomes {
    std::mutex lock;
    std::vector<Outcome> list;

    std::vector<Outcome> all() {
        std::lock_guard hold(lock);
        return list;
    }
    size_t count() {
        std::lock_guard hold(lock);
        return list.size();
    }
};

Outcomes& outcomes() {
    static Outcomes seen;
    return seen;
}

void record(int error, const P2pTaskContext& context, const vyx_sock_addr_t* peer, SocketHandle socket) {
    std::lock_guard hold(outcomes().lock);
    outcomes().list.push_back({error, context.as<uint32_t>(), peer ? std::optional(*peer) : std::nullopt,
                               socket, vyx_get_tick_ms()});
}

P2pTaskContext tag(uint32_t value) {
    return P2pTaskContext::of(value);
}

using test::UdpSocket;

// The answer to kEid's connect test in `session`.
test::Bytes result_for(uint32_t session) {
    test::Bytes body = hex("0A 05 'VYX-1' 10");
    for (; session >= 0x80; session >>= 7) body.push_back(static_cast<uint8_t>(session | 0x80));
    body.push_back(static_cast<uint8_t>(session));
    test::Bytes datagram = hex("01 07 03 02 000000");
    datagram.push_back(static_cast<uint8_t>(body.size()));
    datagram.insert(datagram.end(), body.begin(), body.end());
    return datagram;
}

vyx_sock_addr_t with_port(vyx_sock_addr_t address, uint16_t port) {
    address.port = port;
    return address;
}

// Windows wants its sockets started before the first one is opened, and cleaned up after the last.
struct SocketsStarted {
    SocketsStarted() { EXPECT_EQ(platform::sockets_startup(), 0); }
    ~SocketsStarted() { platform::sockets_cleanup(); }
};

class P2pConnorTest : public testing::Test {
protected:
    P2pConnorTest() { EXPECT_EQ(vyx_p2p_connor_init(), 0); }

    ~P2pConnorTest() override {
        stop_pump();
        vyx_p2p_connor_uninit();
        std::vector<Outcome>().swap(outcomes().list);
    }

    // Hands what `local` receives to the connector, as the trans port's dispatcher does, and what `peer`
    // receives to the peer's own hole-punching library.
    void start_pump() {
        pump_ = std::thread([this] {
            while (!pump_stop_) {
                platform::SocketSet readable, writable;
                readable.add(local.handle());
                readable.add(peer.handle());
                if (platform::socket_wait(readable, writable, 10) != 0) continue;
                vyx_sock_addr_t from;
                if (readable.contains(local.handle())) {
                    const test::Bytes datagram = local.take(&from);
                    if (!datagram.empty()) vyx_p2p_connor_proc_pkg(local.handle(), datagram, from);
                }
                if (readable.contains(peer.handle())) {
                    const test::Bytes datagram = peer.take(&from);
                    if (!datagram.empty()) peer_library.recv(peer.handle(), datagram, from);
                }
            }
        });
    }

    void stop_pump() {
        pump_stop_ = true;
        if (pump_.joinable()) pump_.join();
    }

    void add_task(uint32_t session = kSession, const char* eid = kEid, uint32_t value = 0) {
        ASSERT_EQ(vyx_p2p_connor_add_task(session, eid, record, tag(value), 0), 0);
    }

    // The connect test's answer, as it arrives on `local` from `from`.
    static void answer(const vyx_sock_addr_t& from, SocketHandle on, const test::Bytes& datagram = kResult) {
        vyx_p2p_connor_proc_pkg(on, datagram, from);
    }

    test::LeakCheck leaks;
    test::LogCapture log;
    SocketsStarted sockets;
    UdpSocket local;  // the trans port's socket
    UdpSocket peer;   // the peer's
    P2pLibrary peer_library;
    std::thread pump_;
    std::atomic<bool> pump_stop_ = false;
};

TEST_F(P2pConnorTest, PunchesThroughToAPeerOfTheOtherRole) {
    ASSERT_EQ(peer_library.start(nullptr), 0);
    start_pump();
    add_task(kSession, kEid, 7);
    ASSERT_EQ(peer_library.add_eid(kSession, kEid, 0, kP2pRoleDevice), 0);
    ASSERT_EQ(peer_library.add_candidate(kSession, kEid, local.address(), peer.handle()), 0);
    ASSERT_EQ(vyx_p2p_connor_add_task_addr(kSession, kEid, local.handle(), peer.address()), 0);

    ASSERT_TRUE(eventually([] { return outcomes().count() > 0; }));
    const Outcome outcome = outcomes().all().at(0);
    EXPECT_EQ(outcome.error, 0);
    EXPECT_EQ(outcome.tag, 7u);
    EXPECT_EQ(outcome.peer, peer.address());
    EXPECT_EQ(outcome.socket, local.handle());
    EXPECT_TRUE(log.contains("p2p_connor: nat p2p success"));
    EXPECT_TRUE(log.contains("p2p_log: [P2P v1.0004]"));
    // The task has ended: its session and eid make a new one.
    add_task();
}

TEST_F(P2pConnorTest, ConnectTestMatchesHandWrittenBytes) {
    add_task(kSession, kEid, 3);
    ASSERT_EQ(vyx_p2p_connor_add_upnp_addr(kSession, kEid, local.handle(), peer.address()), 0);
    EXPECT_EQ(to_hex(peer.receive()), to_hex(kRequest));
    answer(peer.address(), local.handle());
    ASSERT_EQ(outcomes().count(), 1u);
    const Outcome outcome = outcomes().all().at(0);
    EXPECT_EQ(outcome.error, 0);
    EXPECT_EQ(outcome.tag, 3u);
    EXPECT_EQ(outcome.peer, peer.address());
    EXPECT_EQ(outcome.socket, local.handle());
    EXPECT_TRUE(log.contains("p2p_connor: recved connect test result, eid=VYX-1, session=16909060"));
    EXPECT_TRUE(log.contains("p2p_connor: upnp p2p success"));

    // The device's side answers a request for its own eid, and only that.
    vyx_p2p_connor_proc_pkg(local.handle(), kRequest, peer.address());
    EXPECT_EQ(to_hex(peer.take()), "");
    EXPECT_TRUE(log.contains("p2p_connor: ignore connect test req msg, eid error, eid=VYX-1, len=20"));
    ASSERT_EQ(vyx_p2p_connor_set_own_eid("VYX-2"), 0);
    vyx_p2p_connor_proc_pkg(local.handle(), kRequest, peer.address());
    EXPECT_EQ(to_hex(peer.take()), "");
    ASSERT_EQ(vyx_p2p_connor_set_own_eid(kEid), 0);
    vyx_p2p_connor_proc_pkg(local.handle(), kRequest, peer.address());
    EXPECT_EQ(to_hex(peer.receive()), to_hex(kResult));
    EXPECT_TRUE(log.contains("p2p_connor: recved connect test req, eid=VYX-1, session=16909060"));
}

TEST_F(P2pConnorTest, ConnectTestResultIsTakenFromTheMappedHostOnly) {
    const UdpSocket other_socket;
    const vyx_sock_addr_t mapped = peer.address();
    vyx_sock_addr_t other_host = mapped;
    other_host.ip = {127, 0, 0, 2};
    const struct {
        const char* name;
        vyx_sock_addr_t from;
        SocketHandle on;
        bool taken;
    } cases[] = {
        {"the mapped address", mapped, local.handle(), true},
        {"another port of the mapped host", with_port(mapped, static_cast<uint16_t>(mapped.port + 1)),
         local.handle(), true},
        {"another host", other_host, local.handle(), false},
        {"another socket", mapped, other_socket.handle(), false},
    };
    uint32_t session = kSession;
    for (const auto& c : cases) {
        ++session;
        add_task(session);
        ASSERT_EQ(vyx_p2p_connor_add_upnp_addr(session, kEid, local.handle(), mapped), 0);
        const size_t before = outcomes().count();
        answer(c.from, c.on, result_for(session));
        EXPECT_EQ(outcomes().count(), before + (c.taken ? 1 : 0)) << c.name;
    }
    EXPECT_TRUE(
        log.contains("p2p_connor: proc connect test result msg failed, vertify peer failed, eid=VYX-1"));
}

TEST_F(P2pConnorTest, UnansweredConnectTestResendsEverySecondAndEndsAtTenSeconds) {
    const uint64_t start = vyx_get_tick_ms();
    add_task(kSession, kEid, 5);
    ASSERT_EQ(vyx_p2p_connor_add_upnp_addr(kSession, kEid, local.handle(), peer.address()), 0);
    ASSERT_EQ(to_hex(peer.receive()), to_hex(kRequest));
    std::vector<uint64_t> sent = {vyx_get_tick_ms()};
    // Each second of the clock brings one resend, until the test is given up.
    while (outcomes().count() == 0 && sent.size() < 20) {
        vyx_clock_shift(1000);
        test::Bytes resent;
        ASSERT_TRUE(eventually([&] {
            resent = peer.take();
            return !resent.empty() || outcomes().count() > 0;
        }));
        if (!resent.empty()) {
            EXPECT_EQ(to_hex(resent), to_hex(kRequest));
            EXPECT_GE(vyx_get_tick_ms() - sent.back(), kP2pConnectTestResendMs);
            sent.push_back(vyx_get_tick_ms());
        }
    }
    ASSERT_EQ(outcomes().count(), 1u);
    const Outcome outcome = outcomes().all().at(0);
    EXPECT_EQ(outcome.error, VYXC_ERR_TIMEOUT);
    EXPECT_EQ(outcome.tag, 5u);
    EXPECT_EQ(outcome.peer, std::nullopt);
    EXPECT_EQ(outcome.socket, kNoHandle);
    EXPECT_GE(outcome.at_ms - start, kP2pConnectTestTimeoutMs);
    EXPECT_GE(sent.size(), 2u);
    EXPECT_LE(sent.size(), 10u);
    EXPECT_TRUE(log.contains("p2p_connor: upnp p2p timeout"));
    vyx_clock_shift(1000);
    EXPECT_EQ(to_hex(peer.take()), "");
}

TEST_F(P2pConnorTest, HolePunchingEndingFirstLeavesTheDecisionToThePendingConnectTest) {
    const UdpSocket silent;  // a candidate that never answers
    add_task(kSession, kEid, 9);
    ASSERT_EQ(vyx_p2p_connor_add_task_addr(kSession, kEid, local.handle(), silent.address()), 0);
    // Its eight requests, each due when the pause after the one before has passed; the task stays well
    // within its age limit.
    for (int request = 0; request < 8; ++request) {
        if (request > 0) vyx_clock_shift(static_cast<int64_t>(100u << (request - 1)));
        ASSERT_FALSE(silent.receive().empty()) << request;
    }
    // The last one is given up 12800 ms after it went out. A connect test that starts this late, 10 s
    // after the task did, is over at once; the one after it runs from there, past hole punching's end.
    vyx_clock_shift(5000);
    ASSERT_EQ(vyx_p2p_connor_add_upnp_addr(kSession, kEid, local.handle(), peer.address()), 0);
    ASSERT_TRUE(eventually([&] { return log.contains("p2p_connor: upnp p2p timeout"); }));
    ASSERT_EQ(vyx_p2p_connor_add_upnp_addr(kSession, kEid, local.handle(), peer.address()), 0);
    vyx_clock_shift(8000);
    ASSERT_TRUE(eventually([&] { return log.contains("p2p_connor: nat p2p timeout"); }));
    EXPECT_EQ(outcomes().count(), 0u);

    answer(peer.address(), local.handle());
    ASSERT_EQ(outcomes().count(), 1u);
    const Outcome outcome = outcomes().all().at(0);
    EXPECT_EQ(outcome.error, 0);
    EXPECT_EQ(outcome.tag, 9u);
    EXPECT_EQ(outcome.peer, peer.address());
}

TEST_F(P2pConnorTest, MalformedDatagramsAreDropped) {
    ASSERT_EQ(vyx_p2p_connor_set_own_eid(kEid), 0);
    add_task();
    ASSERT_EQ(vyx_p2p_connor_add_upnp_addr(kSession, kEid, local.handle(), peer.address()), 0);
    ASSERT_FALSE(peer.receive().empty());
    // Answers would go to the asker, which gets nothing else: the peer may be sent a resend meanwhile.
    const UdpSocket asker;
    const std::string body = kBody;
    const struct {
        std::string hex;
        const char* logged;
    } cases[] = {
        {"01 07 03", ""},
        {"01 07 03 02 0000000D" + body, "p2p_connor: proc connect pkg failed, ret=8, body=13, len=20"},
        {"01 07 03 02 0000000B" + body, "p2p_connor: proc connect pkg failed, ret=8, body=11, len=20"},
        {"01 07 03 01 FFFFFFFC" + body, "ret=8, body=-4, len=20"},
        {"01 07 03 02 00000000", "p2p_connor: proc connect test result msg failed, parse param error, len=8"},
        {"01 07 03 02 00000002 0A 05", "p2p_connor: proc connect test result msg failed, parse param error"},
        {"01 07 03 01 00000002 0A 05", "p2p_connor: proc connect test req msg failed, parse param error"},
        {"01 07 03 02 00000005 10 84 86 88 08", "p2p_connor: ignore connect test result msg, eid error"},
        {"01 07 03 01 00000005 10 84 86 88 08", "p2p_connor: ignore connect test req msg, eid error"},
        {"01 07 03 02 00000009 0A 05 'VYX-1' 10 01",
         "p2p_connor: ignore connect test result msg, no session, eid=VYX-1, session=1"},
        {"01 07 03 03 0000000C" + body, ""},
        {"01 07 04 02 0000000C" + body, ""},
        {"01 09 03 00 0000002C 2710 6002", ""},
    };
    for (const auto& c : cases) {
        vyx_p2p_connor_proc_pkg(local.handle(), hex(c.hex), asker.address());
        EXPECT_EQ(outcomes().count(), 0u) << c.hex;
        EXPECT_EQ(to_hex(asker.take()), "") << c.hex;
        if (*c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.hex;
        }
    }
    // The task waits on, for the answer that is whole; the asker shares the mapped host.
    answer(asker.address(), local.handle());
    EXPECT_EQ(outcomes().count(), 1u);
}

TEST_F(P2pConnorTest, AddsRefuseWhatCannotBeWorked) {
    const std::string longest(kP2pTaskEidMax, 'E');
    const struct {
        uint32_t session;
        std::string eid;
        vyx_p2p_connor_result_proc proc;
        int result;
    } tasks[] = {
        {kSession, kEid, record, 0},
        {kSession, kEid, record, -1},     // the same task again
        {kSession, "VYX-2", record, 0},   // another device in the same session
        {kSession + 1, kEid, record, 0},  // another session of the same device
        {kSession + 2, "", record, -1},   // a responder that knows no eid
        {kSession + 2, longest, record, 0},
        {kSession + 3, longest + "E", record, -1},
        {kSession + 4, std::string("VYX\0-1", 6), record, -1},
        {kSession + 5, kEid, nullptr, -1},
    };
    for (const auto& t : tasks) {
        EXPECT_EQ(vyx_p2p_connor_add_task(t.session, t.eid, t.proc, tag(0), 0), t.result) << t.eid;
    }

    vyx_sock_addr_t none;
    const struct {
        const char* name;
        uint32_t session;
        SocketHandle socket;
        vyx_sock_addr_t address;
    } addresses[] = {
        {"no such task", kSession + 9, local.handle(), peer.address()},
        {"no family", kSession, local.handle(), none},
        {"no socket", kSession, kNoHandle, peer.address()},
    };
    for (const auto& a : addresses) {
        EXPECT_EQ(vyx_p2p_connor_add_task_addr(a.session, kEid, a.socket, a.address), -1) << a.name;
        EXPECT_EQ(vyx_p2p_connor_add_upnp_addr(a.session, kEid, a.socket, a.address), -1) << a.name;
    }
    EXPECT_TRUE(log.contains("vyx p2p connor find task failed, session=16909069"));
    EXPECT_TRUE(log.contains("vyx p2p add candidate addr failed, session=16909060"));

    for (int i = 0; i < kP2pMaxUpnpAddrs; ++i) {
        EXPECT_EQ(vyx_p2p_connor_add_upnp_addr(kSession, kEid, local.handle(), peer.address()), 0) << i;
    }
    EXPECT_EQ(vyx_p2p_connor_add_upnp_addr(kSession, kEid, local.handle(), peer.address()), -1);

    // Four tasks above; the table holds kP2pMaxTasks.
    for (uint32_t session = 100; session < 100 + kP2pMaxTasks - 4; ++session) {
        EXPECT_EQ(vyx_p2p_connor_add_task(session, kEid, record, tag(0), 0), 0) << session;
    }
    EXPECT_EQ(vyx_p2p_connor_add_task(99, kEid, record, tag(0), 0), -1);
}

TEST_F(P2pConnorTest, TaskGivenNoUsableAddressEndsWithTimeout) {
    const uint64_t start = vyx_get_tick_ms();
    add_task(kSession, kEid, 4);
    EXPECT_EQ(vyx_p2p_connor_add_task_addr(kSession, kEid, kNoHandle, peer.address()), -1);
    vyx_clock_shift(static_cast<int64_t>(kP2pConnectTestTimeoutMs));
    ASSERT_TRUE(eventually([] { return outcomes().count() > 0; }));
    const Outcome outcome = outcomes().all().at(0);
    EXPECT_EQ(outcome.error, VYXC_ERR_TIMEOUT);
    EXPECT_EQ(outcome.tag, 4u);
    EXPECT_EQ(outcome.peer, std::nullopt);
    EXPECT_GE(outcome.at_ms - start, kP2pConnectTestTimeoutMs);
    // Its slot is free again.
    add_task();
}

// A task that joins a hole-punching round which has reported already hears nothing from it; the age
// limit ends it.
struct Rejoin {
    SocketHandle socket = kNoHandle;
    vyx_sock_addr_t silent;
    std::atomic<int> added = -2;  // the second task's add_task_addr
};
Rejoin* g_rejoin = nullptr;

void record_and_rejoin(int error, const P2pTaskContext& context, const vyx_sock_addr_t* from,
                       SocketHandle socket) {
    record(error, context, from, socket);
    if (vyx_p2p_connor_add_task(kSession, kEid, record, tag(2), 0) != 0) return;
    g_rejoin->added = vyx_p2p_connor_add_task_addr(kSession, kEid, g_rejoin->socket, g_rejoin->silent);
}

TEST_F(P2pConnorTest, ATaskThatHearsFromNeitherWayEndsAtItsAgeLimit) {
    const UdpSocket silent;
    Rejoin rejoin{local.handle(), silent.address()};
    g_rejoin = &rejoin;
    ASSERT_EQ(peer_library.start(nullptr), 0);
    start_pump();
    // The first task's success ends it while its round is still under way; a task for the same session
    // and eid, added right then, joins that round.
    ASSERT_EQ(vyx_p2p_connor_add_task(kSession, kEid, record_and_rejoin, tag(1), 0), 0);
    ASSERT_EQ(peer_library.add_eid(kSession, kEid, 0, kP2pRoleDevice), 0);
    ASSERT_EQ(peer_library.add_candidate(kSession, kEid, local.address(), peer.handle()), 0);
    ASSERT_EQ(vyx_p2p_connor_add_task_addr(kSession, kEid, local.handle(), peer.address()), 0);
    ASSERT_TRUE(eventually([&] { return rejoin.added != -2; }));
    ASSERT_EQ(rejoin.added, 0);
    stop_pump();
    peer_library.stop();

    // Time runs on until the second task has ended.
    ASSERT_TRUE(eventually([] {
        vyx_clock_shift(100);
        return outcomes().count() > 1;
    }));
    const auto seen = outcomes().all();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].error, 0);
    EXPECT_EQ(seen[1].error, VYXC_ERR_TIMEOUT);
    EXPECT_EQ(seen[1].tag, 2u);
    EXPECT_EQ(seen[1].peer, std::nullopt);
    EXPECT_TRUE(log.contains("p2p_connor: task over age timeout"));
    g_rejoin = nullptr;
}

// A socket that its owner drops ends every task that uses it, at once and with an error, and nothing is
// sent from it any more; a task on another socket goes on.
TEST_F(P2pConnorTest, DroppingASocketEndsTheTasksThatUseItAndSilencesIt) {
    const UdpSocket other;
    const UdpSocket silent;        // punched to from `local`
    const UdpSocket other_silent;  // from `other`
    add_task(1, kEid, 1);
    ASSERT_EQ(vyx_p2p_connor_add_task_addr(1, kEid, local.handle(), silent.address()), 0);
    add_task(2, kEid, 2);
    ASSERT_EQ(vyx_p2p_connor_add_upnp_addr(2, kEid, local.handle(), peer.address()), 0);
    add_task(3, kEid, 3);
    ASSERT_EQ(vyx_p2p_connor_add_task_addr(3, kEid, other.handle(), other_silent.address()), 0);
    ASSERT_FALSE(silent.receive().empty());
    ASSERT_FALSE(other_silent.receive().empty());

    vyx_p2p_connor_drop_socket(local.handle());
    auto seen = outcomes().all();
    ASSERT_EQ(seen.size(), 2u);
    // Not traced: the first trace of a thread would keep memory that the leak check counts.
    for (const Outcome& outcome : seen) {
        EXPECT_EQ(outcome.error, VYXC_ERR_USER_ABORT) << outcome.tag;
        EXPECT_EQ(outcome.peer, std::nullopt) << outcome.tag;
        EXPECT_EQ(outcome.socket, kNoHandle) << outcome.tag;
    }
    EXPECT_EQ(seen[0].tag + seen[1].tag, 3u);

    // The next round of requests reaches only the candidate of the other socket.
    vyx_clock_shift(1000);
    ASSERT_FALSE(other_silent.receive().empty());
    EXPECT_EQ(to_hex(silent.take()), "");
    EXPECT_NE(to_hex(peer.take()), "");  // the connect test's first request, sent by the add
    EXPECT_EQ(to_hex(peer.take()), "");
    EXPECT_EQ(outcomes().count(), 2u);
    // The ended tasks' slots are free again.
    add_task(1, kEid);
    add_task(2, kEid);
}

// Adds race with the answers that end their tasks: each task reports once, and an add never works on a
// slot that an answer has just freed.
TEST_F(P2pConnorTest, AddsRaceWithTheResultsThatEndTheirTasks) {
    constexpr uint32_t kTasks = 300;
    std::atomic<uint32_t> added = 0;
    std::thread answers([&] {
        for (uint32_t session = 1; session <= kTasks;) {
            if (session > added) {
                std::this_thread::yield();
                continue;
            }
            vyx_p2p_connor_proc_pkg(local.handle(), result_for(session), peer.address());
            if (outcomes().count() >= session) ++session;
        }
    });
    for (uint32_t session = 1; session <= kTasks; ++session) {
        // Within the table's room.
        while (session - outcomes().count() > kP2pMaxTasks / 2) std::this_thread::yield();
        ASSERT_EQ(vyx_p2p_connor_add_task(session, kEid, record, tag(session), 0), 0);
        ASSERT_EQ(vyx_p2p_connor_add_upnp_addr(session, kEid, local.handle(), peer.address()), 0);
        added = session;
        // Further addresses for a task that may have ended meanwhile.
        for (int i = 0; i < 3; ++i)
            vyx_p2p_connor_add_upnp_addr(session, kEid, local.handle(), peer.address());
        while (!peer.take().empty()) {
        }
    }
    answers.join();
    const auto seen = outcomes().all();
    ASSERT_EQ(seen.size(), kTasks);
    for (uint32_t i = 0; i < kTasks; ++i) EXPECT_EQ(seen[i].tag, i + 1);
}

TEST(P2pConnor, StartsOnceAndAgainAfterUninit) {
    const test::LeakCheck leaks;
    EXPECT_EQ(vyx_p2p_connor_add_task(kSession, kEid, record, tag(0), 0), -1);
    ASSERT_EQ(vyx_p2p_connor_init(), 0);
    EXPECT_EQ(vyx_p2p_connor_init(), -1);
    EXPECT_EQ(vyx_p2p_connor_add_task(kSession, kEid, record, tag(0), 0), 0);
    vyx_p2p_connor_uninit();
    EXPECT_EQ(vyx_p2p_connor_add_task(kSession, kEid, record, tag(0), 0), -1);
    ASSERT_EQ(vyx_p2p_connor_init(), 0);
    // Uninit dropped the task, and its session starts afresh.
    EXPECT_EQ(vyx_p2p_connor_add_task(kSession, kEid, record, tag(0), 0), 0);
    vyx_p2p_connor_uninit();
    vyx_p2p_connor_uninit();
}

}  // namespace
}  // namespace vyx
