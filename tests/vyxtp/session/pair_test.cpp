// Two whole sessions, talking to each other.
#include <algorithm>
#include <thread>

#include "platform/native_socket.h"
#include "support/network.h"
#include "vyxtp/session/harness.h"

namespace vyx::test {
namespace {

// Service 6 is the first whose data is encrypted.
constexpr uint16_t kPrivateService = 6;

// The parameter is the encrypt type.
struct Sessions : testing::TestWithParam<int> {
    // Both ends are built from this one configuration, so they agree on the type. GoogleTest sets
    // the parameter before it constructs the fixture, so it can be read here.
    SessionConfig config = Endpoint::config(GetParam());
};

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, Sessions, testing::Values(kEncryptNone, kEncryptRsaAes));

TEST_P(Sessions, LogInExchangeAndPartOverTcp) {
    // Starts before the login, so that the check at the end for the password covers the login's
    // own log lines.
    LogCapture log;
    Pair pair(config, config);
    Endpoint& client = pair.client;
    Endpoint& device = pair.device;
    ASSERT_TRUE(pair.log_in());
    EXPECT_EQ(device.take_events(), (Events{"peer '1.2.3.4:9'", "verify admin secret", "login 0 '' 5"}));
    vyx_sock_addr_t own;
    ASSERT_EQ(vyx_socket_getsockname(pair.client_socket.get(), own), 0);
    EXPECT_EQ(client.own_address, "127.0.0.1:" + std::to_string(own.port));

    // The device echoes one large message, and the client then closes: all from inside the calls.
    const Bytes big = pattern(3'000'000);
    // The event just recorded tells the hook why it was called. The ping arrives on the system
    // stream and is answered with its own command and sequence number, 257 and 1, which is how the
    // waiting call is matched.
    device.hook = [&](int stream) {
        if (device.events.back().starts_with("message")) {
            vyx_vyxtp_send_msg(device.ctx(), {2, kPrivateService, device.messages.back()});
        } else if (stream == kSystemStream) {
            vyx_vyxtp_send_response(device.ctx(), stream, 257, 1, 0, hex("'pong'"));
        }
    };
    // As long as no message has arrived, the call means that the stream has started, and the large
    // message goes out. Once the echo is there, the stream is closed.
    client.hook = [&](int stream) {
        if (client.messages.empty()) {
            vyx_vyxtp_send_msg(client.ctx(), {2, kPrivateService, big});
        } else {
            vyx_vyxtp_close_stream(client.ctx(), stream);
        }
    };
    Ref<vyx_vyxtp_rpc_wait_t> wait;
    ASSERT_EQ(vyx_vyxtp_send_user_rpc(client.ctx(), 257, hex("'ping'"), UINT64_MAX, wait), 0);
    // The hooks name stream 2 outright, so the first stream opened must get that number.
    ASSERT_EQ(vyx_vyxtp_open_stream(client.ctx(), kPrivateService, hex("'go'")), 2);
    // The client's login event was never taken, so it counts as the first of the four. The
    // device's list was emptied after login and starts with the ping.
    ASSERT_TRUE(pair.run_until([&] { return client.events.size() == 4; }));
    EXPECT_EQ(client.events, (Events{"login 0 '' 0", "started 2 6 0 ''", "message 2 6 3000000", "stop 2 6"}));
    EXPECT_TRUE(client.messages == std::vector<Bytes>{big});
    Buffer result;
    // This thread also drives both sessions, so it waits only after the run. Waiting earlier, with
    // no time limit, would leave nobody to bring in the answer.
    EXPECT_EQ(vyx_vyxtp_wait_rpc_result(wait, result), 0);
    EXPECT_EQ(as_text(result), "pong");

    vyx_vyxtp_disconnect(client.ctx(), VYXC_ERR_RELAY_DURATION);
    // The goodbye crosses a real connection and may not be there at the first pass.
    ASSERT_TRUE(eventually([&] { return device.pass() != 0; }));
    EXPECT_EQ(device.events, (Events{"request 1 0 257 1 'ping'", "start 2 6 'go'", "message 2 6 3000000",
                                     "stop 2 6", "goodbye -35"}));
    EXPECT_TRUE(log.contains("recved connect req, conn=7"));
    EXPECT_FALSE(log.contains("secret"));
}

// A peer that closes its end, or whose process dies, ends the session at the next pass, and not only when
// a keepalive fails to go out or 30 s of silence have passed.
TEST_P(Sessions, EndAtTheNextPassOnceThePeerHasClosedTheConnection) {
    Pair pair(config, config);
    ASSERT_TRUE(pair.log_in());
    // 1: SHUT_WR, and SD_SEND on Windows. The device's side stays open, so that writes still go.
    ASSERT_EQ(::shutdown(platform::native(pair.device_socket->handle), 1), 0);
    // The result is stored by the pass that fails, so the code checked below is that of the first
    // failure and not of a later pass.
    ASSERT_TRUE(eventually([&] { return (pair.client_result = pair.client.pass()) != 0; }));
    EXPECT_EQ(pair.client_result, VYXC_ERR_RECV);
}

TEST_P(Sessions, GetThroughSocketsThatTakeAFewBytesAtATime) {
    LeakCheck leaks;
    Scripted client(Start::kIdle, config);
    Scripted device(Start::kAccepting, config);
    // Kept outside the lambda, so the changing room continues from one wait to the next, while
    // each wait still gets its own limit of 100,000 turns.
    size_t turn = 0;
    const auto run_until = [&](const auto& condition) {
        for (const size_t last = turn + 100'000; turn < last && !condition(); ++turn) {
            for (auto [from, to] : {std::pair(&client, &device), std::pair(&device, &client)}) {
                // The room goes from 0 to 6 bytes and round again, so trunks are cut at shifting
                // places, headers included, and every seventh turn the socket takes nothing.
                from->socket.room = turn % 7;
                if (from->pass() != 0) return false;
                to->socket.feed(from->socket.take_output());
            }
        }
        return condition();
    };

    // The command is 14 bytes long, an 8-byte header and 6 of payload. With room for one, it is
    // still partly unsent when the login is queued behind it.
    client.socket.room = 1;
    ASSERT_EQ(vyx_vyxtp_send_set_max_trunk_size(client.ctx()), 0);
    ASSERT_EQ(vyx_vyxtp_connect(client.ctx(), "admin", "secret", 5), 0);
    ASSERT_TRUE(run_until([&] { return client.state() == SessionState::kConnected; }));
    ASSERT_EQ(vyx_vyxtp_open_stream(client.ctx(), kPrivateService, {}), 2);
    ASSERT_TRUE(run_until([&] { return client.events.size() == 2; }));

    // 40000 is above the 0x8000 that the trunk size command announces, the empty message must
    // still arrive as a message, and 16 is exactly one AES block.
    const std::vector messages = {pattern(40000), Bytes(), pattern(16)};
    for (const Bytes& data : messages)
        ASSERT_EQ(vyx_vyxtp_send_msg(client.ctx(), {2, kPrivateService, data}), 0);
    // Past 5000 bytes the client is in the middle of the first message, so the command below must
    // not land inside a trunk already begun.
    ASSERT_TRUE(run_until([&] { return device.socket.input.size() > 5000; }));
    ASSERT_EQ(vyx_vyxtp_send_set_max_trunk_size(client.ctx()), 0);  // forced, behind half a trunk
    ASSERT_TRUE(run_until([&] { return device.messages.size() == messages.size(); }));
    EXPECT_TRUE(device.messages == messages);
}

TEST_P(Sessions, ThreadsOpenSendAndCloseWhileOneDrives) {
    constexpr int kThreads = 4;
    constexpr int kStreamsEach = 20;
    ASSERT_EQ(hold_network(), 0);
    LeakCheck leaks;
    Pair pair(config, config);
    ASSERT_TRUE(pair.log_in());
    vyx_vyxtp_ctx_t& ctx = pair.client.ctx();

    const Bytes data = pattern(40000);
    // Declared after the pair and the data, so the threads are joined before either is destroyed,
    // even if an assertion ends the test early.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kStreamsEach; ++i) {
                const auto stream = static_cast<uint16_t>(vyx_vyxtp_open_stream(ctx, kPrivateService, {}));
                // Every second stream sends, retrying until the call is accepted, while the main
                // thread drives. The others close right after opening, perhaps before the device
                // has answered, and yet all 80 must report both a start and a stop.
                if (i % 2 == 0) {
                    EXPECT_TRUE(eventually([&] {
                        return vyx_vyxtp_send_msg(ctx, {stream, kPrivateService, data}) == 0;
                    }));
                }
                vyx_vyxtp_close_stream(ctx, stream);
            }
        });
    }
    // The words end in a space so that they match whole: "start" alone would also count "started".
    const auto count = [](const Endpoint& side, const char* word) {
        return std::count_if(side.events.begin(), side.events.end(),
                             [&](const std::string& event) { return event.starts_with(word); });
    };
    EXPECT_TRUE(pair.run_until([&] { return count(pair.client, "stop ") == kThreads * kStreamsEach; }));
    EXPECT_EQ(count(pair.client, "started "), kThreads * kStreamsEach);
    EXPECT_EQ(count(pair.device, "stop "), kThreads * kStreamsEach);
    for (const Bytes& received : pair.device.messages) EXPECT_TRUE(received == data);
}

TEST(Mismatch, OfEncryptTypesRefusesTheLogin) {
    // The client wants encryption and the device does not. The refusal the client reports has the
    // code and text that the device puts in its answer.
    Pair pair(Endpoint::config(kEncryptRsaAes), Endpoint::config(kEncryptNone));
    EXPECT_FALSE(pair.log_in());
    EXPECT_EQ(pair.client.events, Events{"login -38 'different encrypt type' 0"});
    EXPECT_EQ(pair.client.state(), SessionState::kRefused);
}

}  // namespace
}  // namespace vyx::test
