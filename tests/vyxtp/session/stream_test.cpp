// Streams and user rpcs.
#include <future>

#include "kernel/clock.h"
#include "vyxtp/session/harness.h"

namespace vyx::test {
namespace {

struct Streams : testing::Test {
    int open_unanswered() { return vyx_vyxtp_open_stream(s.ctx(), kServiceLive, {}); }
    bool exists(int stream) { return vyx_vyxtp_get_stream_passive(s.ctx(), stream) >= 0; }

    Scripted s{Start::kConnected};
};

TEST_F(Streams, OpenAndCloseMatchHandWrittenBytes) {
    ASSERT_EQ(vyx_vyxtp_open_stream(s.ctx(), 1, hex("'go'")), 2);
    EXPECT_EQ(
        s.sent(),
        to_hex(hex("01 08 0002 00 000022  00000004 0800 1012  0000000E 120C 0803 1000 1A06 1001 1A02 'go'")));
    ASSERT_EQ(s.feed(response(2, 3, 0, text(2, "ok"))), 0);
    EXPECT_EQ(vyx_vyxtp_get_stream_passive(s.ctx(), 2), 0);

    ASSERT_EQ(vyx_vyxtp_close_stream(s.ctx(), 2), 0);
    EXPECT_EQ(s.sent(), to_hex(hex("01 08 0002 00 00001A  00000004 0800 100A  00000006 1204 0804 1000")));
    EXPECT_EQ(vyx_vyxtp_close_stream(s.ctx(), 2), VYXC_ERR_NOT_READY);
    ASSERT_EQ(s.feed(join({message(2, 1, {}), notify(2, 300, {}), request(2, 300), response(2, 4)})), 0);
    EXPECT_EQ(s.events, (Events{"started 2 1 0 'ok'", "stop 2 1"}));
    EXPECT_FALSE(exists(2));
}

TEST_F(Streams, ThePeerOpensAndCloses) {
    s.start_response = "ok";
    ASSERT_EQ(s.feed(request(65535, 3, join({number(2, 65536), text(3, "go")}), 9)), 0);
    EXPECT_EQ(s.sent(), to_hex(response(65535, 3, 0, text(2, "ok"), 9)));
    EXPECT_EQ(vyx_vyxtp_get_stream_passive(s.ctx(), 65535), 1);
    ASSERT_EQ(
        s.feed(join({message(65535, 65536, {}), request(65535, 300, hex("'q'"), 4), request(65535, 4)})), 0);
    EXPECT_EQ(s.sent(), to_hex(response(65535, 4)));
    EXPECT_EQ(s.events, (Events{"start 65535 65536 'go'", "message 65535 65536 0",
                                "request 65535 65536 300 4 'q'", "stop 65535 65536"}));
    EXPECT_FALSE(exists(65535));
}

TEST_F(Streams, ARefusedStreamIsAnsweredAndForgotten) {
    s.start_code = VYXC_ERR_USER_VERIFY;
    ASSERT_EQ(s.feed(open_request(2, 1)), 0);
    EXPECT_EQ(s.sent(), to_hex(response(2, 3, -10, text(2, ""), 0, "user verify failed")));
    EXPECT_EQ(s.events, Events{"start 2 1 ''"});
    EXPECT_FALSE(exists(2));
}

TEST_F(Streams, AFailedOpenGivesItsCodeAndNoStop) {
    ASSERT_EQ(open_unanswered(), 2);
    s.sent();
    ASSERT_EQ(s.feed(response(2, 3, -29, text(2, "why"))), 0);
    EXPECT_EQ(s.events, Events{"started 2 1 -29 ''"});
    EXPECT_EQ(s.sent(), "");
    EXPECT_FALSE(exists(2));
}

// The peer that said yes has the stream open, though its answer is empty or unreadable here: it is asked
// to close it, and the stop comes with its answer, after the start's failure.
TEST_F(Streams, AnOpenThatThePeerMadeButThatCannotBeReadIsClosed) {
    for (int stream = 2; stream <= 3; ++stream) ASSERT_EQ(open_unanswered(), stream);
    s.sent();
    ASSERT_EQ(s.feed(join({response(2, 3), response(3, 3, 0, hex("12"))})), 0);
    EXPECT_EQ(s.events, (Events{"started 2 1 -19 ''", "started 3 1 -19 ''"}));
    EXPECT_EQ(s.sent(), to_hex(join({request(2, 4), request(3, 4)})));
    ASSERT_EQ(s.feed(join({message(2, 1, {}), response(2, 4), response(3, 4)})), 0);
    EXPECT_EQ(s.events, (Events{"started 2 1 -19 ''", "started 3 1 -19 ''", "stop 2 1", "stop 3 1"}));
    EXPECT_FALSE(exists(2) || exists(3));
}

TEST_F(Streams, ACloseWhileOpeningFollowsTheResult) {
    ASSERT_EQ(open_unanswered(), 2);
    EXPECT_EQ(vyx_vyxtp_close_stream(s.ctx(), 2), VYXC_ERR_NOT_READY);
    EXPECT_EQ(s.sent(), to_hex(open_request(2, 1)));
    ASSERT_EQ(s.feed(open_result(2)), 0);
    EXPECT_EQ(s.sent(), to_hex(request(2, 4)));
    ASSERT_EQ(s.feed(response(2, 4)), 0);
    EXPECT_EQ(s.events, (Events{"started 2 1 0 ''", "stop 2 1"}));
}

TEST_F(Streams, CrossingClosesStopOnce) {
    ASSERT_EQ(vyx_vyxtp_close_stream(s.ctx(), s.open()), 0);
    ASSERT_EQ(s.feed(request(2, 4)), 0);
    EXPECT_EQ(s.sent(), to_hex(join({request(2, 4), response(2, 4)})));
    EXPECT_EQ(s.events, Events{});
    ASSERT_EQ(s.feed(join({response(2, 4), response(2, 4)})), 0);
    EXPECT_EQ(s.events, Events{"stop 2 1"});
}

TEST_F(Streams, ARecordGoesWhenItsFirstMessageIsNoOpenRequest) {
    for (const Bytes& first :
         {message(5, 1, {}), notify(5, 300, {}), request(5, 9), open_result(5), response(5, 4)}) {
        ASSERT_EQ(s.feed(first), 0);
        EXPECT_FALSE(exists(5));
    }
    EXPECT_EQ(s.events, Events{});
}

TEST_F(Streams, ASecondOpenRequestEndsTheSession) {
    EXPECT_EQ(s.feed(open_request(s.open(), 1)), -1);
    EXPECT_EQ(s.events, Events{});
}

TEST_F(Streams, AnIdRestsAndComesBackFresh) {
    ASSERT_EQ(s.open(), 2);
    ASSERT_EQ(vyx_vyxtp_set_stream_userdata(s.ctx(), 2, this), 0);
    ASSERT_EQ(s.feed(request(2, 4)), 0);
    EXPECT_EQ(vyx_vyxtp_set_stream_userdata(s.ctx(), 2, this), VYXC_ERR_INVALID_HANDLE);
    EXPECT_EQ(open_unanswered(), 3);

    ASSERT_EQ(s.feed(open_request(2, 4)), 0);
    EXPECT_EQ(vyx_vyxtp_get_stream_userdata(s.ctx(), 2), nullptr);
    ASSERT_EQ(s.feed(request(2, 4)), 0);
    vyx_clock_shift(10'000);
    EXPECT_EQ(open_unanswered(), 2);
    EXPECT_EQ(vyx_vyxtp_get_stream_passive(s.ctx(), 2), 0);
}

TEST_F(Streams, IdsStopWhereTheWireDoes) {
    for (int stream = 2; stream <= 65535; ++stream) ASSERT_EQ(open_unanswered(), stream);
    EXPECT_EQ(open_unanswered(), VYXC_ERR_ALLOC_CONTEXT);
}

TEST_F(Streams, NeitherSideCanCloseTheFixedOnes) {
    ASSERT_EQ(s.feed(join({request(1, 4), response(1, 4), open_request(1, 1), response(1, 3, -1)})), 0);
    EXPECT_EQ(vyx_vyxtp_close_stream(s.ctx(), 0), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyx_vyxtp_close_stream(s.ctx(), 1), VYXC_ERR_NOT_READY);
    EXPECT_EQ(s.sent(), "");
    ASSERT_EQ(s.feed(notify(1, 256, {})), 0);
    EXPECT_EQ(s.events, Events{"request 1 0 256 0 ''"});
}

TEST_F(Streams, SendingChecksTheStream) {
    s.open();
    ASSERT_EQ(open_unanswered(), 3);
    EXPECT_EQ(vyx_vyxtp_send_msg(s.ctx(), {2, kServiceVod}), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyx_vyxtp_send_msg(s.ctx(), {3, kServiceLive}), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyx_vyxtp_send_msg(s.ctx(), {4, kServiceLive}), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyx_vyxtp_send_notify(s.ctx(), 3, 300, {}), VYXC_ERR_NOT_READY);
    EXPECT_EQ(vyx_vyxtp_send_notify(s.ctx(), 65536 + 2, 300, {}), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(vyx_vyxtp_send_notify(s.ctx(), -1, 300, {}), VYXC_ERR_INVALID_PARAM);
}

TEST_F(Streams, AnEmptyViewIsAnEmptyFieldAndANullOneIsNone) {
    ASSERT_EQ(vyx_vyxtp_send_notify(s.ctx(), 1, 300, {}), 0);
    ASSERT_EQ(vyx_vyxtp_send_notify(s.ctx(), 1, 300, as_bytes("")), 0);
    EXPECT_EQ(s.sent(), to_hex(join({message(1, 0, prefixed(hex("0A03 08AC02"))),
                                     message(1, 0, prefixed(hex("0A05 08AC02 1200")))})));
}

// The locks are re-entrant, so only another thread can show that none is held.
TEST_F(Streams, TheOwnerRunsUnlockedAndFindsTheRecord) {
    int calls = 0;
    s.hook = [&](int stream) {
        ++calls;
        const auto read = [&] { return vyx_vyxtp_get_stream_userdata(s.ctx(), stream); };
        EXPECT_EQ(std::async(std::launch::async, read).get(), this);
    };
    for (int stream = 2; stream <= 4; ++stream) {
        ASSERT_EQ(vyx_vyxtp_set_stream_userdata(s.ctx(), open_unanswered(), this), 0);
    }
    ASSERT_EQ(s.feed(join({open_result(2), message(2, 1, {}), notify(2, 300, {}), request(2, 4),
                           response(3, 3, -1), open_result(4), response(4, 4)})),
              0);
    EXPECT_EQ(calls, 7);
}

struct Rpc : testing::Test {
    using Wait = Ref<vyx_vyxtp_rpc_wait_t>;

    Wait call(uint64_t timeout_ms = 3'600'000) {
        Wait wait;
        EXPECT_EQ(vyx_vyxtp_send_user_rpc(s.ctx(), 257, hex("'q'"), timeout_ms, wait), 0);
        return wait;
    }

    std::future<int> wait_aside(Wait wait) {
        return std::async(std::launch::async, vyx_vyxtp_wait_rpc_result, std::move(wait), std::ref(result));
    }

    Scripted s{Start::kConnected};
    Buffer result;
};

TEST_F(Rpc, AnswersFindTheirRequests) {
    const Wait first = call(UINT64_MAX);
    auto second = wait_aside(call());
    EXPECT_EQ(s.sent(), to_hex(join({request(1, 257, hex("'q'"), 1), request(1, 257, hex("'q'"), 2)})));
    ASSERT_EQ(s.feed(join({response(1, 257, 0, hex("'stray'"), 9), response(1, 257, -37, hex("'two'"), 2)})),
              0);
    EXPECT_EQ(second.get(), -37);
    EXPECT_EQ(as_text(result), "two");

    vyx_clock_shift(5000);
    ASSERT_EQ(s.pass(), 0);
    ASSERT_EQ(s.feed(response(1, 257, 0, hex("'one'"), 1)), 0);
    EXPECT_EQ(vyx_vyxtp_wait_rpc_result(first, result), 0);
    EXPECT_EQ(as_text(result), "one");
}

TEST_F(Rpc, TheWaiterKeepsItsDeadlineWithoutAPass) {
    auto waiter = wait_aside(call());
    vyx_clock_shift(3'600'000);
    EXPECT_EQ(waiter.get(), VYXC_ERR_TIMEOUT);
}

TEST_F(Rpc, APassDropsThoseWhoseTimeIsUp) {
    const Wait wait = call(5000);
    vyx_clock_shift(5000);
    ASSERT_EQ(s.pass(), 0);
    ASSERT_EQ(s.feed(response(1, 257, 0, {}, 1)), 0);
    EXPECT_EQ(vyx_vyxtp_wait_rpc_result(wait, result), VYXC_ERR_TIMEOUT);
}

TEST_F(Rpc, AResultThatComesAfterItsWaiterGaveUpIsFreed) {
    LeakCheck leaks;
    Scripted late(Start::kConnected);
    Wait wait;
    ASSERT_EQ(vyx_vyxtp_send_user_rpc(late.ctx(), 257, {}, 0, wait), 0);
    EXPECT_EQ(vyx_vyxtp_wait_rpc_result(std::move(wait), result), VYXC_ERR_TIMEOUT);
    ASSERT_EQ(late.feed(response(1, 257, 0, pattern(1000), 1)), 0);
}

TEST_F(Rpc, TheSessionsEndWakesTheWaiters) {
    for (auto end : {vyx_vyxtp_abort_rpcs, vyx_vyxtp_clear}) {
        Scripted ending(Start::kConnected);
        Wait wait;
        ASSERT_EQ(vyx_vyxtp_send_user_rpc(ending.ctx(), 257, {}, UINT64_MAX, wait), 0);
        auto waiter = wait_aside(wait);
        end(ending.ctx());
        EXPECT_EQ(waiter.get(), VYXC_ERR_USER_ABORT);
        EXPECT_LT(vyx_vyxtp_send_user_rpc(ending.ctx(), 257, {}, UINT64_MAX, wait), 0);
    }
    auto waiter = wait_aside(call());
    s.session.reset();
    EXPECT_EQ(waiter.get(), VYXC_ERR_USER_ABORT);
}

TEST(PeersStream, ClosedWhileItStartsIsClosedOnceItIsOpen) {
    Scripted s(Start::kConnected);
    s.hook = [&](int stream) { vyx_vyxtp_close_stream(s.ctx(), stream); };
    ASSERT_EQ(s.feed(open_request(2, kServiceLive)), 0);
    EXPECT_EQ(s.sent(), to_hex(join({open_result(2), request(2, 4)})));
}

}  // namespace
}  // namespace vyx::test
