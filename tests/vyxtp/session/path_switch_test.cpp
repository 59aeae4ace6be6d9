// The move of a session from one path to another while data flows both ways.
#include <algorithm>
#include <thread>

#include "vyxtp/session/harness.h"

namespace vyx::test {
namespace {

// Trunk command 2, the last trunk that a side sends on the path that it leaves.
const Bytes kSwitchCommand = hex("01 08 0000 00 00000A  0002");

// Service 6 is the first whose data is encrypted.
constexpr uint16_t kPrivateService = 6;
constexpr uint32_t kCountCommand = 300;

// One byte stream between two sockets, which carries at most `per_turn` bytes each way in a turn.
struct Link {
    FakeSocket client_end;
    FakeSocket device_end;
    size_t per_turn = SIZE_MAX;
    Bytes from_client;  // everything carried, in order
    Bytes from_device;

    void carry() {
        move(client_end, device_end, from_client);
        move(device_end, client_end, from_device);
    }

private:
    void move(FakeSocket& from, FakeSocket& to, Bytes& carried) const {
        const size_t count = std::min(per_turn, from.output.size());
        const ByteView bytes = ByteView(from.output).first(count);
        to.feed(bytes);
        carried.insert(carried.end(), bytes.begin(), bytes.end());
        from.output.erase(from.output.begin(), from.output.begin() + static_cast<ptrdiff_t>(count));
    }
};

Bytes numbered(uint32_t number) {
    return join({big_endian(number, 4), pattern(200, number)});
}

// The numbers of the messages, in the order they came.
std::vector<uint32_t> numbers_of(const std::vector<Bytes>& messages) {
    std::vector<uint32_t> numbers;
    for (const Bytes& message : messages) {
        EXPECT_TRUE(message == numbered(ByteReader(message).be32().value_or(0)));
        numbers.push_back(ByteReader(message).be32().value_or(0));
    }
    return numbers;
}

std::vector<uint32_t> counted(uint32_t count) {
    std::vector<uint32_t> numbers(count);
    for (uint32_t i = 0; i < count; ++i) numbers[i] = i;
    return numbers;
}

size_t count_of(const Events& events, std::string_view word) {
    return std::ranges::count_if(events, [&](const std::string& event) { return event.starts_with(word); });
}

// Two sessions that have logged in over the old path, with a stream open between them.
struct Switching : testing::TestWithParam<int> {
    void SetUp() override {
        const SessionConfig config = Endpoint::config(GetParam());
        client.create(&old_path.client_end, config);
        device.create(&old_path.device_end, config);
        ASSERT_EQ(vyx_vyxtp_connect(client.ctx(), "admin", "secret", 5), 0);
        ASSERT_EQ(vyx_vyxtp_accept(device.ctx()), 0);
        ASSERT_TRUE(run_until([&] { return client.state() == SessionState::kConnected; }));
        stream = static_cast<uint16_t>(vyx_vyxtp_open_stream(client.ctx(), kPrivateService, {}));
        ASSERT_TRUE(run_until([&] { return count_of(client.events, "started") == 1; }));
        client.take_events();
        device.take_events();
    }

    // Turns until the condition holds, or a pass fails.
    bool run_until(
        const std::function<bool()>& condition, const std::function<void()>& each_turn = [] {}) {
        for (int turn = 0; turn < 100'000 && !condition(); ++turn) {
            each_turn();
            if (client.pass() != 0 || device.pass() != 0) return false;
            old_path.carry();
            new_path.carry();
        }
        return condition();
    }

    Link old_path;
    Link new_path;
    Endpoint client;
    Endpoint device;
    uint16_t stream = 0;
};

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, Switching, testing::Values(kEncryptNone, kEncryptRsaAes));

// The old path lags far behind the new one, so that each side's first bytes on the new path arrive
// long before the last ones on the old.
TEST_P(Switching, LosesDoublesAndReordersNothingInEitherDirection) {
    constexpr uint32_t kMessages = 300;
    constexpr uint32_t kSwitchAt = 100;
    old_path.per_turn = 150;
    uint32_t sent = 0;
    std::vector<vyx_socket_t*> client_old;
    std::vector<vyx_socket_t*> device_old;
    std::jthread offering;
    const auto traffic = [&] {
        if (sent < kMessages) {
            ASSERT_EQ(vyx_vyxtp_send_msg(client.ctx(), {stream, kPrivateService, numbered(sent)}), 0);
            ASSERT_EQ(vyx_vyxtp_send_msg(device.ctx(), {stream, kPrivateService, numbered(sent)}), 0);
            const std::string count = std::to_string(sent);
            ASSERT_EQ(vyx_vyxtp_send_notify(device.ctx(), stream, kCountCommand, as_bytes(count)), 0);
            ++sent;
        }
        // From a thread of its own, as a traversal does it, and to the accepting side first.
        if (sent == kSwitchAt && !offering.joinable()) {
            offering = std::jthread([&] {
                EXPECT_EQ(vyx_vyxtp_switch_to_p2p(device.ctx(), &new_path.device_end, true), 0);
                EXPECT_EQ(vyx_vyxtp_switch_to_p2p(client.ctx(), &new_path.client_end, false), 0);
            });
        }
        if (vyx_socket_t* old = vyx_vyxtp_take_old_socket(client.ctx())) client_old.push_back(old);
        if (vyx_socket_t* old = vyx_vyxtp_take_old_socket(device.ctx())) device_old.push_back(old);
    };
    ASSERT_TRUE(run_until(
        [&] {
            return client.messages.size() == kMessages && device.messages.size() == kMessages &&
                   client_old.size() == 1 && device_old.size() == 1;
        },
        traffic));
    offering.join();

    EXPECT_EQ(numbers_of(device.messages), counted(kMessages));
    EXPECT_EQ(numbers_of(client.messages), counted(kMessages));
    Events notifies;
    for (uint32_t i = 0; i < kMessages; ++i) {
        notifies.push_back("request " + std::to_string(stream) + " 6 300 0 '" + std::to_string(i) + "'");
    }
    Events client_notifies;
    std::ranges::copy_if(client.events, std::back_inserter(client_notifies),
                         [](const std::string& event) { return event.starts_with("request"); });
    EXPECT_EQ(client_notifies, notifies);
    for (Endpoint* side : {&client, &device}) {
        EXPECT_EQ(count_of(side->events, "moved 1 1"), 1U);
        EXPECT_EQ(count_of(side->events, "switched"), 1U);
    }
    EXPECT_EQ(client_old, std::vector<vyx_socket_t*>{&old_path.client_end});
    EXPECT_EQ(device_old, std::vector<vyx_socket_t*>{&old_path.device_end});

    // Each side's switch command was its last word on the old path, and the old path stays silent.
    ASSERT_TRUE(old_path.from_client.size() > kSwitchCommand.size());
    ASSERT_TRUE(old_path.from_device.size() > kSwitchCommand.size());
    EXPECT_EQ(to_hex(ByteView(old_path.from_client).last(kSwitchCommand.size())), to_hex(kSwitchCommand));
    EXPECT_EQ(to_hex(ByteView(old_path.from_device).last(kSwitchCommand.size())), to_hex(kSwitchCommand));
    const size_t client_said = old_path.from_client.size();
    const size_t device_said = old_path.from_device.size();
    ASSERT_EQ(vyx_vyxtp_send_msg(client.ctx(), {stream, kPrivateService, numbered(kMessages)}), 0);
    ASSERT_EQ(vyx_vyxtp_send_msg(device.ctx(), {stream, kPrivateService, numbered(kMessages)}), 0);
    ASSERT_TRUE(
        run_until([&] { return client.messages.size() > kMessages && device.messages.size() > kMessages; }));
    EXPECT_EQ(old_path.from_client.size(), client_said);
    EXPECT_EQ(old_path.from_device.size(), device_said);
}

// While a switch is pending, a second path is refused and left alone; once it is over, another may come.
TEST_P(Switching, RefusesASecondPathWhileOneIsPending) {
    FakeSocket second;
    EXPECT_EQ(vyx_vyxtp_switch_to_p2p(device.ctx(), &new_path.device_end, true), 0);
    EXPECT_EQ(vyx_vyxtp_switch_to_p2p(device.ctx(), &second, true), -1);
    EXPECT_EQ(vyx_vyxtp_switch_to_p2p(client.ctx(), &new_path.client_end, false), 0);
    ASSERT_TRUE(run_until([&] { return count_of(client.events, "switched") == 1; }));
    EXPECT_EQ(vyx_vyxtp_switch_to_p2p(client.ctx(), &second, false), -1);

    vyx_socket_t* device_old = nullptr;
    ASSERT_TRUE(
        run_until([&] { return device_old || (device_old = vyx_vyxtp_take_old_socket(device.ctx())); }));
    EXPECT_EQ(device_old, &old_path.device_end);
    ASSERT_EQ(vyx_vyxtp_send_msg(client.ctx(), {stream, kPrivateService, numbered(7)}), 0);
    ASSERT_TRUE(run_until([&] { return device.messages.size() == 1; }));
    EXPECT_EQ(numbers_of(device.messages), std::vector<uint32_t>{7});
    EXPECT_EQ(second.read_at, 0U);
    EXPECT_EQ(second.output, Bytes{});
    EXPECT_EQ(vyx_vyxtp_switch_to_p2p(device.ctx(), &second, true), 0);
}

TEST(Switch, NeedsAConnectedSessionAndASocket) {
    FakeSocket fresh;
    Scripted connecting(Start::kConnecting);
    EXPECT_EQ(vyx_vyxtp_switch_to_p2p(connecting.ctx(), &fresh, false), VYXC_ERR_NOT_READY);
    Scripted connected(Start::kConnected);
    EXPECT_EQ(vyx_vyxtp_switch_to_p2p(connected.ctx(), nullptr, false), VYXC_ERR_INVALID_PARAM);
    EXPECT_EQ(connected.pass(), 0);
    EXPECT_EQ(connected.sent(), "");
}

TEST(Switch, CommandWithoutAPathFailsTheSession) {
    const struct {
        const char* what;
        bool offered;
        Bytes old_input;
        Bytes new_input;
    } cases[] = {
        {"no switch pending", false, kSwitchCommand, {}},
        {"a second command, on the new path", true, kSwitchCommand, kSwitchCommand},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSocket fresh;
        Scripted s(Start::kConnected);
        if (c.offered) {
            ASSERT_EQ(vyx_vyxtp_switch_to_p2p(s.ctx(), &fresh, true), 0);
        }
        int result = s.feed(c.old_input);
        if (result == 0) {
            fresh.feed(c.new_input);
            result = s.pass();
        }
        EXPECT_EQ(result, -1);
    }
}

// The passive side moves its receive side on the peer's command, and then its send side behind its own.
TEST(Switch, PassiveSideDropsWhatFollowsThePeersCommand) {
    FakeSocket fresh;
    Scripted s(Start::kConnected);
    const int stream = s.open();
    ASSERT_EQ(vyx_vyxtp_switch_to_p2p(s.ctx(), &fresh, true), 0);
    EXPECT_EQ(s.pass(), 0);
    EXPECT_EQ(s.sent(), "");

    fresh.feed(message(stream, kServiceLive, pattern(3)));
    EXPECT_EQ(s.feed(join({message(stream, kServiceLive, pattern(1)), kSwitchCommand,
                           message(stream, kServiceLive, pattern(2))})),
              0);
    EXPECT_EQ(s.take_events(), (Events{"message 2 1 1", "moved 1 1", "switched"}));
    EXPECT_EQ(to_hex(s.socket.take_output()), to_hex(kSwitchCommand));
    EXPECT_EQ(s.pass(), 0);
    EXPECT_EQ(s.take_events(), Events{"message 2 1 3"});

    ASSERT_EQ(vyx_vyxtp_send_msg(s.ctx(), {static_cast<uint16_t>(stream), kServiceLive, pattern(4)}), 0);
    EXPECT_EQ(s.pass(), 0);
    EXPECT_EQ(to_hex(fresh.take_output()), to_hex(message(stream, kServiceLive, pattern(4))));
    EXPECT_EQ(s.socket.take_output(), Bytes{});
    EXPECT_EQ(vyx_vyxtp_take_old_socket(s.ctx()), &s.socket);
    EXPECT_EQ(vyx_vyxtp_take_old_socket(s.ctx()), nullptr);
}

// The active side sends its command behind what the old socket has not taken yet, and nothing goes to the
// new socket before all of that is out.
TEST(Switch, ActiveSideEmptiesTheOldPathFirst) {
    FakeSocket fresh;
    Scripted s(Start::kConnected);
    const auto stream = static_cast<uint16_t>(s.open());
    const Bytes first = message(stream, kServiceLive, pattern(100, 1));
    const Bytes second = message(stream, kServiceLive, pattern(100, 2));

    s.socket.room = 5;
    ASSERT_EQ(vyx_vyxtp_send_msg(s.ctx(), {stream, kServiceLive, pattern(100, 1)}), 0);
    EXPECT_EQ(s.pass(), 0);
    ASSERT_EQ(vyx_vyxtp_switch_to_p2p(s.ctx(), &fresh, false), 0);
    ASSERT_EQ(vyx_vyxtp_send_msg(s.ctx(), {stream, kServiceLive, pattern(100, 2)}), 0);
    EXPECT_EQ(s.pass(), 0);
    EXPECT_EQ(fresh.output, Bytes{});

    s.socket.room = SIZE_MAX;
    EXPECT_EQ(s.pass(), 0);
    EXPECT_EQ(to_hex(s.socket.take_output()), to_hex(join({first, kSwitchCommand})));
    EXPECT_EQ(to_hex(fresh.take_output()), to_hex(second));

    EXPECT_EQ(vyx_vyxtp_take_old_socket(s.ctx()), nullptr);  // the peer has not moved yet
    EXPECT_EQ(s.feed(kSwitchCommand), 0);
    EXPECT_EQ(s.take_events(), (Events{"moved 1 1", "switched"}));
    EXPECT_EQ(s.socket.take_output(), Bytes{});
    EXPECT_EQ(vyx_vyxtp_take_old_socket(s.ctx()), &s.socket);
}

// Over a TCP relay, each direction leaves the relay's framing behind as it moves, and the relay's own
// message is no longer answered once our trunks go elsewhere: the answer would land among them.
TEST(Switch, LeavesTheRelaysFramingDirectionByDirection) {
    const auto relayed = [](const Bytes& trunk) {
        return join({hex("01090100"), big_endian(trunk.size() + 4, 4), hex("00000123"), trunk});
    };
    FakeSocket fresh;
    Scripted s(Start::kConnected);
    const auto stream = static_cast<uint16_t>(s.open());
    vyx_vyxtp_set_relay_framing(s.ctx(), 0x123, "relay");

    ASSERT_EQ(vyx_vyxtp_switch_to_p2p(s.ctx(), &fresh, false), 0);
    ASSERT_EQ(vyx_vyxtp_send_msg(s.ctx(), {stream, kServiceLive, pattern(4)}), 0);
    EXPECT_EQ(s.pass(), 0);
    EXPECT_EQ(to_hex(s.socket.take_output()), to_hex(relayed(kSwitchCommand)));
    EXPECT_EQ(to_hex(fresh.take_output()), to_hex(message(stream, kServiceLive, pattern(4))));

    EXPECT_EQ(s.feed(join({relayed(message(stream, kServiceLive, pattern(1))),
                           hex("01040503 00000004 0809 1005"), relayed(kSwitchCommand)})),
              0);
    fresh.feed(message(stream, kServiceLive, pattern(2)));
    EXPECT_EQ(s.pass(), 0);
    EXPECT_EQ(s.take_events(), (Events{"message 2 1 1", "moved 1 1", "switched", "message 2 1 2"}));
    EXPECT_EQ(s.socket.take_output(), Bytes{});
    EXPECT_EQ(fresh.take_output(), Bytes{});
}

}  // namespace
}  // namespace vyx::test
