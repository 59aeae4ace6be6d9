#include "net/serv.h"

#include <atomic>
#include <deque>
#include <thread>

#include "kernel/clock.h"
#include "net/loopback.h"

namespace vyx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kTimerPassMs = 10;

class Serv : public NetTest {
protected:
    // A datagram socket whose callbacks write "r0", "w0" or "t0" into `calls`, and then run `then`.
    struct Member {
        template <char kKind>
        static void called(vyx_socket_t* socket, void* user) {
            auto& member = *static_cast<Member*>(user);
            EXPECT_EQ(socket, member.get());
            member.calls.push_back(kKind + std::to_string(member.number));
            if (member.then) member.then();
        }

        vyx_serv_callbacks_t callbacks(std::string_view kinds) {
            const auto has = [&](char kind) { return kinds.find(kind) != kinds.npos; };
            vyx_serv_callbacks_t result{.user = this};
            if (has('r')) result.on_read = called<'r'>;
            if (has('w')) result.on_write = called<'w'>;
            if (has('t')) result.on_timer = [](vyx_socket_t* s, int, void* user) { called<'t'>(s, user); };
            return result;
        }

        void make_readable() {
            vyx_socket_sendto(get(), as_bytes("x"), local_address(socket), 0);
            wait_readable(socket);
        }

        vyx_socket_t* get() { return socket.get(); }

        std::vector<std::string>& calls;
        size_t number;
        vyx_socket_ptr socket = bound(SocketType::kDatagram);
        std::function<void()> then;
    };

    Member& make() { return members.emplace_back(Member{calls, members.size()}); }

    Member& add(std::string_view kinds) {
        Member& member = make();
        EXPECT_EQ(vyx_serv_add_socket(*serv, member.get(), member.callbacks(kinds)), 0);
        return member;
    }

    Member& add_due_timer() {
        Member& member = add("t");
        arm(member, 0);
        return member;
    }

    void arm(Member& member, uint64_t in_ms) {
        EXPECT_EQ(vyx_serv_set_timer(*serv, member.get(), 0, vyx_get_tick_ms() + in_ms), 0);
    }

    std::vector<std::string> timers_after(int64_t ms) {
        vyx_clock_shift(ms);
        vyx_serv_proc_timers(*serv);
        return std::exchange(calls, {});
    }

    vyx_serv_ptr serv = vyx_serv_create(true);
    std::deque<Member> members;
    std::vector<std::string> calls;
};

TEST_F(Serv, CallsTheReadySocketsOldestFirst) {
    EXPECT_EQ(vyx_serv_poll(*serv, 0), -1);
    EXPECT_EQ(vyx_serv_poll_first(*serv, 0), -1);
    add("r");
    add("t").make_readable();
    EXPECT_EQ(vyx_serv_poll(*serv, 0), 0);

    add("rw").make_readable();
    add("w").make_readable();
    EXPECT_EQ(vyx_serv_poll(*serv, 0), 3);
    EXPECT_THAT(std::exchange(calls, {}), ElementsAre("r2", "w2", "w3"));
    EXPECT_EQ(vyx_serv_poll_first(*serv, 0), 0);

    vyx_serv_del_socket(*serv, members[1].get());
    vyx_serv_del_socket(*serv, members[0].get());
    EXPECT_EQ(vyx_serv_poll_first(*serv, 0), 1);
    EXPECT_THAT(calls, ElementsAre("r2", "w2"));
}

TEST_F(Serv, KeepsAFirstRegistrationAndHoldsSixtyFour) {
    Member& first = add("w");
    while (members.size() < 64) add("r");
    Member& stranger = make();
    EXPECT_EQ(vyx_serv_add_socket(*serv, first.get(), stranger.callbacks("r")), 0);
    EXPECT_EQ(vyx_serv_add_socket(*serv, stranger.get(), stranger.callbacks("w")), -1);
    EXPECT_EQ(vyx_serv_poll(*serv, 0), 1);
    EXPECT_THAT(calls, ElementsAre("w0"));

    EXPECT_EQ(vyx_serv_set_socket_cbs(*serv, stranger.get(), {}), -1);
    EXPECT_EQ(vyx_serv_set_timer(*serv, stranger.get(), 0, 1), -1);
    EXPECT_EQ(vyx_serv_set_timer(*serv, first.get(), 1, 1), -1);
    EXPECT_EQ(vyx_serv_del_socket(*serv, stranger.get()), -1);
    EXPECT_EQ(vyx_serv_del_socket(*serv, members[63].get()), 0);
    EXPECT_EQ(vyx_serv_socket_count(*serv), 63u);
}

TEST_F(Serv, ACallbackMayRemoveOrChangeWhatIsStillToBeCalled) {
    add("rw").make_readable();
    for (int i = 0; i < 3; ++i) add("w");
    members[0].then = [&] {
        for (int i : {0, 1}) {
            vyx_serv_del_socket(*serv, members[i].get());
            members[i].socket.reset();
        }
        vyx_serv_set_socket_cbs(*serv, members[2].get(), members[2].callbacks("r"));
    };
    EXPECT_EQ(vyx_serv_poll(*serv, 0), 5);
    EXPECT_THAT(calls, ElementsAre("r0", "w3"));
}

TEST_F(Serv, ReadinessIsNotInheritedByANewSocketWithTheSameAddressAndHandle) {
    Member& first = add("w");
    Member& second = add("w");
    first.then = [&] {
        vyx_serv_del_socket(*serv, second.get());
        vyx_serv_add_socket(*serv, second.get(), second.callbacks("w"));
    };
    vyx_serv_poll(*serv, 0);
    EXPECT_THAT(calls, ElementsAre("w0"));
}

TEST_F(Serv, AnotherThreadMayCloseASocketDuringTheWait) {
    static std::function<void()> before_wait;
    static const vyx_socket_ops_t real = g_socket_ops[kDriverSys];
    g_socket_ops[kDriverSys].pollv = [](auto items, int ms) { return before_wait(), real.pollv(items, ms); };
    g_socket_ops[kDriverSys].poll = [](auto... args) { return before_wait(), real.poll(args...); };

    for (const auto poll : {vyx_serv_poll, vyx_serv_poll_first}) {
        Member& member = add("rw");
        before_wait = [&] {
            std::thread([&] {
                vyx_serv_del_socket(*serv, member.get());
                member.socket.reset();
            }).join();
        };
        EXPECT_NE(poll(*serv, kNoLimit), 0);
        EXPECT_THAT(calls, IsEmpty());
    }
}

TEST_F(Serv, SocketsComeAndGoWhileAnotherThreadRunsPasses) {
    if (test::under_wine()) GTEST_SKIP() << "Wine's select may never return for a socket closed meanwhile";
    std::atomic<int> wakes = 0;
    const auto wake = [](vyx_socket_t*, void* count) { ++*static_cast<std::atomic<int>*>(count); };
    std::jthread owner([&](std::stop_token stop) {
        while (!stop.stop_requested()) vyx_serv_run_pass(*serv, 0);
    });
    for (int round = 0; round < 1000; ++round) {
        const auto socket = bound(SocketType::kDatagram);
        const int before = wakes;
        vyx_serv_add_socket(*serv, socket.get(), {.on_write = wake, .user = &wakes});
        vyx_serv_set_timer(*serv, socket.get(), 0, 1);
        if (round % 10 == 0) {
            EXPECT_TRUE(eventually([&] { return wakes > before; }));
        }
        vyx_serv_del_socket(*serv, socket.get());
    }
}

TEST_F(Serv, ATimerFiresOnceAtItsDeadline) {
    add("t");  // never set
    arm(add("t"), 1'000'000);
    arm(add("r"), 0);
    EXPECT_THAT(timers_after(500'000), IsEmpty());

    // The first keeps its timer; the second's ran out while it had no callback.
    for (int i : {1, 2}) vyx_serv_set_socket_cbs(*serv, members[i].get(), members[i].callbacks("t"));
    EXPECT_THAT(timers_after(500'000), ElementsAre("t1"));
    EXPECT_THAT(timers_after(1'000'000), IsEmpty());
}

TEST_F(Serv, FiresThirtyTwoTimersInAPass) {
    while (members.size() < 40) add_due_timer();
    const auto first = timers_after(0);
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first.back(), "t31");
    EXPECT_EQ(timers_after(kTimerPassMs).size(), 8u);
}

TEST_F(Serv, TimerPassesKeepTheirDistance) {
    Member& member = add("t");
    member.then = [&] { vyx_serv_set_timer(*serv, member.get(), 0, 1); };
    member.then();
    const uint64_t start = vyx_get_tick_ms();
    for (int i = 0; i < 1000; ++i) vyx_serv_proc_timers(*serv);
    EXPECT_GE(calls.size(), 1u);
    EXPECT_LE(calls.size(), 1 + (vyx_get_tick_ms() - start) / kTimerPassMs);

    calls.clear();
    EXPECT_THAT(timers_after(-1'000'000), IsEmpty());
    EXPECT_THAT(timers_after(kTimerPassMs), ElementsAre("t0"));
}

TEST_F(Serv, ATimerObeysWhatAnEarlierCallbackDidToIt) {
    while (members.size() < 5) add_due_timer();
    members[0].then = [&] {
        vyx_serv_del_socket(*serv, members[1].get());
        arm(members[2], 1'000'000);
        vyx_serv_set_timer(*serv, members[3].get(), 0, 0);
        const auto other = [](vyx_socket_t*, int timer, void* log) {
            static_cast<std::vector<std::string>*>(log)->push_back("other" + std::to_string(timer));
        };
        vyx_serv_set_socket_cbs(*serv, members[4].get(), {.on_timer = other, .user = &calls});
    };
    EXPECT_THAT(timers_after(0), ElementsAre("t0", "other0"));
    EXPECT_THAT(timers_after(1'000'000), ElementsAre("t2"));
}

TEST_F(Serv, TimersRunEvenWhenThePollFails) {
    add_due_timer();
    vyx_socket_t foreign{.driver = kDriverUdt};
    vyx_serv_add_socket(*serv, &foreign, {});
    EXPECT_EQ(vyx_serv_run_pass(*serv, 0), -1);
    EXPECT_THAT(calls, ElementsAre("t0"));
}

}  // namespace
}  // namespace vyx::test
