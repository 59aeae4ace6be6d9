// One session's protocol, driven by hand: datagrams and times in, datagrams and reports out.
#include "p2p/session.h"

#include "support/support.h"

namespace vyx {
namespace {

using test::Bytes;
using test::hex;
using test::to_hex;

constexpr uint32_t kNumber = 0x0A0B0C0D;
constexpr const char* kEid = "VYX-123456-ABCDE";
constexpr int kUserValue = 7;
constexpr SocketHandle kSocket = 11;
constexpr SocketHandle kOtherSocket = 12;
constexpr uint64_t kStart = 1'000'000;

// The request of session kNumber and kEid, from an end of `role`.
Bytes request_from(uint8_t role) {
    const char* role_hex[] = {"00", "01", "02"};
    return hex(
        std::string("01090300 0000002C 2710 6001 0A0B0C0D 'VYX-123456-ABCDE' 00000000 00000000 00000000 "
                    "00000000") +
        role_hex[role] + "000000");
}

Bytes response_to(uint8_t role) {
    Bytes response = request_from(role);
    response[11] = 0x02;
    return response;
}

vyx_sock_addr_t peer(uint16_t port) {
    return test::loopback(port);
}

struct Sent {
    SocketHandle socket;
    std::string bytes;  // as hex
    vyx_sock_addr_t to;
    uint64_t at;
};

class Recorder final : public P2pIo {
public:
    int send(SocketHandle socket, ByteView datagram, const vyx_sock_addr_t& to) override {
        sent.push_back({socket, to_hex(datagram), to, now});
        return static_cast<int>(datagram.size());
    }

    uint64_t now = kStart;
    std::vector<Sent> sent;
};

class P2pSession : public testing::Test {
protected:
    void make(uint8_t role) {
        sess = p2p_sess_create(kNumber, kEid, P2pSessState::kChecking, kUserValue, role);
    }

    void add(uint16_t port, SocketHandle socket = kSocket) {
        ASSERT_NE(sess->add_candidate(peer(port), P2pCandType::kGiven, socket, io.now), nullptr);
    }

    void tick_at(uint64_t now) {
        io.now = now;
        if (auto report = sess->tick(now, io)) reports.push_back(*report);
    }

    // Ticks every millisecond up to `until`.
    void run_until(uint64_t until) {
        for (uint64_t now = io.now; now <= until; ++now) tick_at(now);
    }

    void receive(ByteView datagram, uint16_t from_port, SocketHandle socket = kSocket) {
        const auto message = p2p_parse(datagram);
        ASSERT_TRUE(message);
        if (auto report = sess->receive(*message, datagram, socket, peer(from_port), io.now, io)) {
            reports.push_back(*report);
        }
    }

    p2p_sess_ptr sess;
    Recorder io;
    std::vector<P2pReport> reports;
};

TEST_F(P2pSession, AnUnansweredCandidateIsAskedEightTimesOnADoublingScheduleAndTheEndIsReportedOnce) {
    make(kP2pRoleClient);
    add(4000);
    run_until(kStart + 30'000);

    std::vector<uint64_t> sent_at;
    for (const Sent& s : io.sent) {
        EXPECT_EQ(s.bytes, to_hex(request_from(kP2pRoleClient)));
        EXPECT_EQ(s.to, peer(4000));
        EXPECT_EQ(s.socket, kSocket);
        sent_at.push_back(s.at - kStart);
    }
    EXPECT_EQ(sent_at, (std::vector<uint64_t>{0, 100, 300, 700, 1500, 3100, 6300, 12700}));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].result, P2pResult::kAllDone);
    EXPECT_EQ(reports[0].session, kNumber);
    EXPECT_EQ(as_text(ByteView(reports[0].eid).first(reports[0].eid_length)), kEid);
    EXPECT_EQ(reports[0].address, std::nullopt);
    EXPECT_EQ(reports[0].socket, kNoHandle);
    EXPECT_EQ(reports[0].user_value, kUserValue);
    EXPECT_EQ(sess->state, P2pSessState::kIdle);
}

TEST_F(P2pSession, TheEndComesWhenTheLastCandidateHasRunOut) {
    make(kP2pRoleClient);
    add(4000);
    run_until(kStart + 25'500 - 1);
    EXPECT_TRUE(reports.empty());
    tick_at(kStart + 25'500);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(P2pSession, ARequestsSourceIsLearnedAnsweredAndCheckedUntilItAnswers) {
    make(kP2pRoleDevice);
    tick_at(kStart);
    EXPECT_TRUE(io.sent.empty());

    receive(request_from(kP2pRoleClient), 5000, kOtherSocket);
    ASSERT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(io.sent[0].bytes, to_hex(hex("01090300 0000002C 2710 6002 0A0B0C0D 'VYX-123456-ABCDE' 00000000 "
                                           "00000000 00000000 00000000 01000000")));
    EXPECT_EQ(io.sent[0].to, peer(5000));
    EXPECT_EQ(io.sent[0].socket, kOtherSocket);

    tick_at(kStart + 1);
    ASSERT_EQ(io.sent.size(), 2u);
    EXPECT_EQ(io.sent[1].bytes, to_hex(request_from(kP2pRoleDevice)));
    EXPECT_EQ(io.sent[1].to, peer(5000));
    EXPECT_EQ(io.sent[1].socket, kOtherSocket);

    receive(response_to(kP2pRoleDevice), 5000, kOtherSocket);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].result, P2pResult::kSucceeded);
    EXPECT_EQ(reports[0].address, peer(5000));
    EXPECT_EQ(reports[0].socket, kOtherSocket);
    EXPECT_EQ(reports[0].user_value, kUserValue);
}

TEST_F(P2pSession, AResponseEchoesTheRequestAsLongAsItWasUpTo256Bytes) {
    make(kP2pRoleDevice);
    for (size_t extra : {0, 1, 204, 205, 300}) {
        SCOPED_TRACE(extra);
        io.sent.clear();
        Bytes request = request_from(kP2pRoleClient);
        const Bytes tail = test::pattern(extra);
        request.insert(request.end(), tail.begin(), tail.end());
        receive(request, 5000);
        Bytes expected = request;
        expected[11] = 0x02;
        expected.resize(std::min<size_t>(expected.size(), 256));
        ASSERT_EQ(io.sent.size(), 1u);
        EXPECT_EQ(io.sent[0].bytes, to_hex(expected));
    }
    // A peer that leaves out its role gets back what it sent.
    io.sent.clear();
    Bytes short_request = request_from(kP2pRoleClient);
    short_request.resize(48);
    receive(short_request, 5000);
    Bytes expected = short_request;
    expected[11] = 0x02;
    ASSERT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(io.sent[0].bytes, to_hex(expected));
}

TEST_F(P2pSession, EachEndTakesOnlyTheOtherEndsRequestsAndTheAnswersToItsOwn) {
    const struct {
        uint8_t session_role;
        bool request;
        uint8_t message_role;
        bool taken;
    } cases[] = {
        {kP2pRoleClient, true, kP2pRoleClient, false},
        {kP2pRoleClient, true, kP2pRoleDevice, true},
        {kP2pRoleClient, true, 0, true},
        {kP2pRoleDevice, true, kP2pRoleDevice, false},
        {kP2pRoleDevice, true, kP2pRoleClient, true},
        {kP2pRoleDevice, true, 0, true},
        {kP2pRoleClient, false, kP2pRoleClient, true},
        {kP2pRoleClient, false, kP2pRoleDevice, false},
        {kP2pRoleClient, false, 0, true},
        {kP2pRoleDevice, false, kP2pRoleDevice, true},
        {kP2pRoleDevice, false, kP2pRoleClient, false},
        {kP2pRoleDevice, false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "session role " << int{c.session_role} << ", " << (c.request ? "request" : "response")
                     << " of role " << int{c.message_role});
        make(c.session_role);
        add(4000);
        tick_at(kStart);
        io.sent.clear();
        reports.clear();
        Bytes datagram = c.request ? request_from(c.message_role) : response_to(c.message_role);
        if (c.message_role == 0) datagram.resize(48);
        receive(datagram, c.request ? 5000 : 4000);
        if (c.request) {
            EXPECT_EQ(io.sent.size(), c.taken ? 1u : 0u);
            EXPECT_EQ(sess->cand_count, c.taken ? 2 : 1);
        } else {
            EXPECT_EQ(reports.size(), c.taken ? 1u : 0u);
        }
    }
}

TEST_F(P2pSession, TheFirstAnswerIsReportedAndEndsTheOtherChecks) {
    make(kP2pRoleClient);
    add(4000);
    add(4001, kOtherSocket);
    add(4002);
    tick_at(kStart);
    ASSERT_EQ(io.sent.size(), 3u);

    receive(response_to(kP2pRoleClient), 4001);
    receive(response_to(kP2pRoleClient), 4000);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].result, P2pResult::kSucceeded);
    EXPECT_EQ(reports[0].address, peer(4001));
    EXPECT_EQ(reports[0].socket, kOtherSocket);

    io.sent.clear();
    run_until(kStart + 30'000);
    EXPECT_TRUE(io.sent.empty());
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(sess->state, P2pSessState::kIdle);
    EXPECT_EQ(sess->cands[2].state, P2pCandState::kFailed);
}

TEST_F(P2pSession, AnAnswerAfterTheEndReportsNothing) {
    make(kP2pRoleClient);
    add(4000);
    run_until(kStart + 26'000);
    ASSERT_EQ(reports.size(), 1u);
    receive(response_to(kP2pRoleClient), 4000);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(P2pSession, AnAnswerFromAnAddressThatIsNoCandidateIsIgnored) {
    make(kP2pRoleClient);
    add(4000);
    tick_at(kStart);
    receive(response_to(kP2pRoleClient), 4001);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(sess->cands[0].state, P2pCandState::kChecking);
}

TEST_F(P2pSession, ASeventeenthCandidateTakesTheFirstFinishedSlotOrIsRefused) {
    make(kP2pRoleClient);
    for (uint16_t port = 4000; port < 4016; ++port) add(port);
    EXPECT_EQ(sess->add_candidate(peer(4016), P2pCandType::kGiven, kSocket, io.now), nullptr);

    tick_at(kStart);
    receive(response_to(kP2pRoleClient), 4003);
    const p2p_cand_t* taken = sess->add_candidate(peer(4016), P2pCandType::kLearned, kSocket, io.now);
    EXPECT_EQ(taken, &sess->cands[3]);
    EXPECT_EQ(sess->cand_count, 16);
    EXPECT_EQ(sess->cands[3].type, P2pCandType::kLearned);
    EXPECT_EQ(sess->cands[3].state, P2pCandState::kChecking);
    EXPECT_EQ(sess->add_candidate(peer(4017), P2pCandType::kGiven, kSocket, io.now), nullptr);
}

TEST_F(P2pSession, AKnownCandidateIsCheckedAgainWhenFailedOrLongSinceSucceeded) {
    make(kP2pRoleClient);
    add(4000);
    add(4001);
    run_until(kStart + 100);
    receive(response_to(kP2pRoleClient), 4001);
    run_until(kStart + 200);  // the success ends the other check
    ASSERT_EQ(sess->cands[0].state, P2pCandState::kFailed);
    const uint64_t last_send = sess->cands[1].last_send_ms;

    // A failed one at once, from the socket it is added with now.
    EXPECT_EQ(sess->add_candidate(peer(4000), P2pCandType::kGiven, kOtherSocket, io.now), &sess->cands[0]);
    EXPECT_EQ(sess->cands[0].state, P2pCandState::kChecking);
    EXPECT_EQ(sess->cands[0].requests_sent, 0);
    EXPECT_EQ(sess->cands[0].socket, kOtherSocket);

    // A succeeded one only once more than 10 s have passed since its last request.
    sess->add_candidate(peer(4001), P2pCandType::kGiven, kOtherSocket, last_send + 10'000);
    EXPECT_EQ(sess->cands[1].state, P2pCandState::kSucceeded);
    sess->add_candidate(peer(4001), P2pCandType::kGiven, kOtherSocket, last_send + 10'001);
    EXPECT_EQ(sess->cands[1].state, P2pCandState::kChecking);
    EXPECT_EQ(sess->cand_count, 2);
}

TEST_F(P2pSession, OnlyIpAddressesBecomeCandidates) {
    make(kP2pRoleClient);
    EXPECT_EQ(sess->add_candidate(vyx_sock_addr_t{}, P2pCandType::kGiven, kSocket, io.now), nullptr);
    vyx_sock_addr_t v6{.family = AddressFamily::kIpv6, .port = 4000};
    v6.ip[15] = 1;
    const p2p_cand_t* cand = sess->add_candidate(v6, P2pCandType::kGiven, kSocket, io.now);
    ASSERT_NE(cand, nullptr);
    EXPECT_STREQ(cand->host, "ipv6");
    add(4000);
    EXPECT_STREQ(sess->cands[1].host, "127.0.0.1");
    EXPECT_EQ(sess->cand_count, 2);
}

}  // namespace
}  // namespace vyx
