#include "net/rpc.h"

#include "kernel/error.h"
#include "net/loopback.h"

namespace vyx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kRequest = "question";

// More than the system's buffers take while the server does not read.
constexpr size_t kHugeRequestSize = 12 << 20;

class Rpc : public ExchangeTest {
protected:
    static int on_answer(vyx_rpc_t* rpc, int ec, ByteView bytes, const vyx_sock_addr_t* peer, void* user) {
        auto& test = *static_cast<Rpc*>(user);
        EXPECT_EQ(rpc, test.rpc.get());
        if (ec != 0) {
            EXPECT_TRUE(bytes.empty() && !peer);
            test.errors.push_back(ec);
            return 0;
        }
        EXPECT_EQ(*peer, test.target);
        test.received += as_text(bytes.subspan(test.received.size()));
        return test.parse(as_text(bytes));
    }

    int start(const vyx_sock_addr_t& to, std::string_view request = kRequest) {
        Buffer buffer;
        EXPECT_TRUE(buffer.assign(as_bytes(request)));
        int error = 1;
        target = to;
        received.clear();
        rpc = vyx_rpc_request(*serv, to, std::move(buffer), on_answer, this, error);
        EXPECT_EQ(rpc != nullptr, error == 0);
        return error;
    }

    void start_and_read(std::string_view request = kRequest) {
        ASSERT_EQ(start(local_address(listener), request), 0);
        accept_client();
        EXPECT_TRUE(read_request(request.size()) == request);
    }

    // The one failure reported, however long the owner keeps the exchange.
    void expect_failure(int error) {
        ASSERT_TRUE(run_until([&] { return !errors.empty(); }));
        EXPECT_LE(vyx_serv_run_pass(*serv, 0), 0);
        pass_after(kRpcTimeoutMs);
        EXPECT_THAT(errors, ElementsAre(error));
    }

    std::function<int(std::string_view)> parse = [](std::string_view bytes) { return bytes.ends_with('.'); };
    vyx_sock_addr_t target;
    std::string received;
    std::vector<int> errors;
    vyx_rpc_ptr rpc;
};

TEST_F(Rpc, CarriesALargeRequestAndALargeAnswerWhole) {
    const std::string large(as_text(pattern(kHugeRequestSize)));
    start_and_read(large);
    EXPECT_EQ(vyx_serv_run_pass(*serv, 0), 0);  // no longer woken for writing

    const std::string_view reply = std::string_view(large).substr(0, 40'000);
    bool whole = false;
    parse = [&](std::string_view bytes) { return whole = bytes == reply; };
    answer(reply);
    EXPECT_TRUE(run_until([&] { return whole; }));
    EXPECT_THAT(errors, IsEmpty());
}

TEST_F(Rpc, ACompletedExchangeLiesStillUntilItsDeadline) {
    start_and_read();
    answer("done.");
    vyx_socket_send(server.get(), as_bytes("more"), 0);
    server.reset();
    EXPECT_EQ(vyx_serv_run_pass(*serv, 20), 0);
    EXPECT_EQ(received, "done.");
    EXPECT_THAT(errors, IsEmpty());

    pass_after(kRpcTimeoutMs);
    expect_failure(VYXC_ERR_TIMEOUT);
}

TEST_F(Rpc, IsNotTouchedOnceItsCallbackHasFreedIt) {
    for (int verdict : {-1, 0, 1}) {
        start_and_read();
        parse = [&](std::string_view) { return rpc.reset(), verdict; };
        answer("x");
        EXPECT_EQ(vyx_serv_socket_count(*serv), 0u);
        EXPECT_THAT(errors, IsEmpty());
    }
}

TEST_F(Rpc, RefusesToStart) {
    EXPECT_EQ(start({}), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(start(local_address(listener), ""), VYXC_ERR_INVALID_PARAM);
    LeakCheck leaks;
    EXPECT_EQ(start(address("255.255.255.255", 80)), VYXC_ERR_CONNECT_FAILED);
    EXPECT_EQ(vyx_serv_socket_count(*serv), 0u);

    std::array<vyx_socket_t, kMaxPolledSockets> others;
    for (auto& other : others) vyx_serv_add_socket(*serv, &other, {});
    EXPECT_EQ(start(local_address(listener)), VYXC_ERR_BIND_SERVICE);
    g_socket_ops[kDriverSys].socket = nullptr;
    EXPECT_EQ(start(local_address(listener)), VYXC_ERR_CREATE_SOCKET);
    EXPECT_THAT(errors, IsEmpty());
}

TEST_F(Rpc, FailsWhenRefused) {
    const auto deaf = bound(SocketType::kStream);
    ASSERT_EQ(start(local_address(deaf)), 0);
    expect_failure(VYXC_ERR_CONNECT_FAILED);
}

TEST_F(Rpc, FailsWhenNeverAccepted) {
    const auto full = listening("127.0.0.1", 0);
    const auto queued = connected_to(full);
    wait_readable(full);
    ASSERT_EQ(start(local_address(full)), 0);
    pass_after(kRpcTimeoutMs);
    expect_failure(VYXC_ERR_CONNECT_TIMEOUT);
}

TEST_F(Rpc, ATrickleDoesNotExtendTheDeadline) {
    start_and_read();
    pass_after(5'000);
    answer("still working");
    EXPECT_THAT(errors, IsEmpty());
    pass_after(5'000);
    EXPECT_THAT(errors, ElementsAre(VYXC_ERR_TIMEOUT));
}

TEST_F(Rpc, FailsWhenTheServerHangsUpBeforeTheRequestIsOut) {
    ASSERT_EQ(start(local_address(listener), std::string(kHugeRequestSize, 'x')), 0);
    accept_client();
    EXPECT_EQ(vyx_serv_run_pass(*serv, kNoLimit), 1);
    server.reset();
    expect_failure(VYXC_ERR_SEND);
}

TEST_F(Rpc, FailsWhenTheServerHangsUpMidAnswer) {
    start_and_read();
    answer("half");
    server.reset();
    expect_failure(VYXC_ERR_RECV);
}

TEST_F(Rpc, FailsWhenTheParserObjects) {
    start_and_read();
    parse = [](std::string_view) { return -1; };
    answer("rubbish");
    server.reset();
    expect_failure(VYXC_ERR_PARSE_DATA);
}

TEST_F(Rpc, TakesSixteenMebibytesAndNoMore) {
    const std::string all_but_one((16 << 20) - 1, 'x');
    start_and_read();
    answer(all_but_one + '.');
    ASSERT_TRUE(run_until([&] { return received.ends_with('.'); }));
    EXPECT_THAT(errors, IsEmpty());

    start_and_read();
    answer(all_but_one + 'x');
    expect_failure(VYXC_ERR_PARSE_DATA);
}

}  // namespace
}  // namespace vyx::test
