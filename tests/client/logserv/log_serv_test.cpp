// The service against real tools: UDP sockets on loopback addresses that register and read lines.
#include "client/logserv/log_serv.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/logserv/subscription.h"
#include "kernel/clock.h"
#include "kernel/config.h"
#include "kernel/log.h"
#include "net/loopback.h"
#include "support/network.h"
#include "wire/message.h"

namespace vyx {
namespace {

using test::Bytes;
using test::hex;

// Long enough for a line on a loaded machine; it only turns a missing line into a failure.
constexpr int kLineWaitMs = 10'000;

// A register message at `level`, from the header on, as a tool writes it.
Bytes register_packet(uint8_t level) {
    Bytes packet = hex("01070201 00000004 0A02 08");
    packet.push_back(level);
    return packet;
}

// Has a valid header and a body that does not decode: the service logs it, which tells a subscribed tool
// that every packet sent before it has been handled.
const Bytes kSyncPacket = hex("01070201 00000003 0AFFFF");
constexpr const char* kSyncLine = "parse pkg failed, len=11";

struct Line {
    Bytes packet;
    uint32_t id = 0;
    std::string text;
};

class Tool {
public:
    explicit Tool(std::string_view host = "127.0.0.1") : socket_(test::bound(SocketType::kDatagram, host)) {}

    void send(ByteView packet) const {
        ASSERT_EQ(vyx_socket_sendto(socket_.get(), packet, test::loopback(vyx_log_serv_port(kKindAdk)), 0),
                  static_cast<int>(packet.size()));
    }

    // The next line, when one comes in time.
    std::optional<Line> receive(int ms = kLineWaitMs) const {
        Bytes packet(65536);
        vyx_sock_addr_t from;
        const int size = vyx_socket_recvfrom(socket_.get(), packet, from, ms);
        if (size <= 0) return std::nullopt;
        packet.resize(size);
        Line line{.packet = packet};
        const auto message = unpack<VyxVyxtpLogServiceMessage>(ByteView(packet).subspan(8));
        EXPECT_TRUE(message && message->msg_case == VYX_VYXTP_LOG_SERVICE_MESSAGE__MSG_LOG_MSG);
        if (!message || !message->log_msg) return line;
        EXPECT_TRUE(message->log_msg->has_id);
        line.id = message->log_msg->id;
        line.text = message->log_msg->log ? message->log_msg->log : "";
        return line;
    }

    // The texts of the lines that come before one that holds `text`, which must come.
    std::vector<std::string> lines_before(std::string_view text) const {
        std::vector<std::string> before;
        while (const auto line = receive()) {
            if (line->text.find(text) != std::string::npos) return before;
            before.push_back(line->text);
        }
        ADD_FAILURE() << "no line with " << text;
        return before;
    }

    bool has_nothing_waiting() const { return !receive(0); }

private:
    vyx_socket_ptr socket_;
};

bool subscribed_at(int level) {
    return test::eventually([&] { return vyx_log_serv_level(kKindAdk) == level; });
}

class LogServ : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(test::hold_network(), 0);
        vyx_config_set_path_for_test(config_.path("vyxoral.ini"));
        vyx_log_serv_set_port_for_test(0);
        vyx_log_init_adk();
        vyx_log_set_config(VYXC_LOG_NONE, nullptr, VYXC_LOG_NONE);
    }

    void TearDown() override {
        vyx_log_serv_stop(kKindAdk);
        vyx_log_disable(kKindAdk);
    }

    void start(std::string_view config = "") {
        test::write_file(config_.path("vyxoral.ini"), config);
        ASSERT_EQ(vyx_log_serv_start(kKindAdk), 0);
        ASSERT_NE(vyx_log_serv_port(kKindAdk), 0);
    }

    // Registers `tool` at `level` and waits until that has been taken.
    static void subscribe(const Tool& tool, uint8_t level) {
        tool.send(register_packet(level));
        ASSERT_TRUE(subscribed_at(level));
    }

    test::TempDir config_;
};

TEST_F(LogServ, SendsEachLineAtTheRegisteredLevelOrAboveAsOnePacket) {
    start();
    const Tool tool;
    subscribe(tool, VYXC_LOG_NOTIFY);

    VYX_INFO("below the level");
    VYX_NOTIFY("at the level %d", 3);
    VYX_ERROR("above it");
    const int error_line = __LINE__ - 1;
    const auto first = tool.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 1u);
    EXPECT_THAT(first->text, test::MatchesRegex("ADK: [0-9:.]+ notify: log_serv_test.cpp\\([0-9]+\\): at "
                                                "the level 3\n"));
    // By hand: the header, then the oneof's second case {id 1, the line}.
    const size_t length = first->text.size();
    ASSERT_LT(length, 128u);
    Bytes expected = hex("01070203 000000");
    for (const Bytes& part :
         {Bytes{uint8_t(length + 6)}, hex("12"), Bytes{uint8_t(length + 4)}, hex("0801 12"),
          Bytes{uint8_t(length)}, Bytes(first->text.begin(), first->text.end())}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(test::to_hex(first->packet), test::to_hex(expected));

    const auto second = tool.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, 2u);
    EXPECT_THAT(second->text, testing::EndsWith(" error: log_serv_test.cpp(" + std::to_string(error_line) +
                                                "): above it\n"));
    EXPECT_TRUE(tool.has_nothing_waiting());
}

TEST_F(LogServ, SendsTheLongestLineWhole) {
    start();
    const Tool tool;
    subscribe(tool, VYXC_LOG_ERROR);
    const std::string text(5000, 'x');
    VYX_ERROR("%s", text.c_str());
    const auto line = tool.receive();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text.size(), 4095u);  // as the log cuts it, with its newline
    EXPECT_THAT(line->text, testing::EndsWith("xx\n"));
}

TEST_F(LogServ, ARegistrationSetsTheLevelAtOnce) {
    start();
    const Tool tool;
    subscribe(tool, VYXC_LOG_ERROR);
    VYX_WARNING("not yet");
    subscribe(tool, VYXC_LOG_WARNING);
    VYX_WARNING("now");
    EXPECT_EQ(tool.lines_before("now"), std::vector<std::string>{});

    // No level is all of them; any version and method will do.
    tool.send(hex("09070209 00000002 0A00"));
    ASSERT_TRUE(subscribed_at(VYXC_LOG_ALL));
    VYX_DEBUG("debug");
    EXPECT_EQ(tool.lines_before("debug"), std::vector<std::string>{});
}

TEST_F(LogServ, ALevelAboveErrorUnsubscribes) {
    start();
    const Tool tool;
    for (const int level : {6, 7, 0x7F}) {
        SCOPED_TRACE(level);
        subscribe(tool, VYXC_LOG_DEBUG);
        tool.send(register_packet(static_cast<uint8_t>(level)));
        ASSERT_TRUE(subscribed_at(VYXC_LOG_NONE));
        VYX_ERROR("unsubscribed");
        subscribe(tool, VYXC_LOG_ERROR);
        VYX_ERROR("subscribed again");
        EXPECT_EQ(tool.lines_before("subscribed again"), std::vector<std::string>{});
    }
}

// A valid registration at the error level, longer than any that a tool sends.
Bytes long_register_packet() {
    Bytes packet = hex("01070201 00000BB8");
    for (int i = 0; i < 750; ++i) packet.insert(packet.end(), {0x0A, 0x02, 0x08, 0x05});
    return packet;
}

TEST_F(LogServ, DropsWhatIsNotARegistration) {
    start();
    const Tool tool;
    subscribe(tool, VYXC_LOG_ALL);
    // Each would subscribe at the error level if it were taken, and the sync line would then not come.
    const struct {
        const char* name;
        Bytes packet;
        const char* warning;
    } cases[] = {
        {"shorter than a header", hex("010702"), nullptr},
        {"another service", hex("01080201 00000004 0A020805"), nullptr},
        {"another type", hex("01070101 00000004 0A020805"), nullptr},
        {"a length beyond the datagram", hex("01070201 00000005 0A020805"), nullptr},
        {"a length short of it", hex("01070201 00000003 0A020805"), nullptr},
        // Nor does the socket count as failed, and get opened again.
        {"longer than a registration", long_register_packet(), nullptr},
        {"no body", hex("01070201 00000000"), "parse pkg failed, len=8"},
        {"a body cut short", hex("01070201 00000002 0AFF"), "parse pkg failed, len=10"},
        {"a line, not a registration", hex("01070201 00000002 1200"),
         "unknown log service message type, type=2, len=10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool.send(c.packet);
        tool.send(kSyncPacket);
        const auto before = tool.lines_before(kSyncLine);
        if (!c.warning) {
            EXPECT_EQ(before, std::vector<std::string>{});
        } else {
            ASSERT_EQ(before.size(), 1u);
            EXPECT_THAT(before[0], testing::HasSubstr(" warning: log_serv.cpp("));
            EXPECT_THAT(before[0], testing::EndsWith(std::string(c.warning) + "\n"));
        }
    }
    EXPECT_EQ(vyx_log_serv_level(kKindAdk), VYXC_LOG_ALL);
}

TEST_F(LogServ, TakesRegistrationsFromTheLocalHostAlone) {
    if (!test::loopback_senders_are_told_apart()) GTEST_SKIP() << "every loopback sender looks alike here";
    start();
    const Tool tool;
    const Tool stranger("127.0.9.9");
    subscribe(tool, VYXC_LOG_NOTIFY);
    // Were it taken, the stranger would have the lines from now on, the sync line among them.
    stranger.send(register_packet(VYXC_LOG_ALL));
    tool.send(kSyncPacket);
    EXPECT_EQ(tool.lines_before(kSyncLine), std::vector<std::string>{});
    EXPECT_TRUE(stranger.has_nothing_waiting());
    EXPECT_EQ(vyx_log_serv_level(kKindAdk), VYXC_LOG_NOTIFY);
}

TEST_F(LogServ, TakesRegistrationsFromTheConfiguredPeerAlone) {
    if (!test::loopback_senders_are_told_apart()) GTEST_SKIP() << "every loopback sender looks alike here";
    start("[adk]\nlog_serv_peer=127.0.9.9\n");
    const Tool local;
    const Tool peer("127.0.9.9");
    local.send(register_packet(VYXC_LOG_DEBUG));
    subscribe(peer, VYXC_LOG_NOTIFY);
    local.send(register_packet(VYXC_LOG_DEBUG));
    peer.send(kSyncPacket);
    EXPECT_EQ(peer.lines_before(kSyncLine), std::vector<std::string>{});
    EXPECT_TRUE(local.has_nothing_waiting());
    EXPECT_EQ(vyx_log_serv_level(kKindAdk), VYXC_LOG_NOTIFY);
}

TEST_F(LogServ, APeerKeyThatIsNoIpv4AddressLeavesTheLocalHost) {
    for (const char* value : {"localhost", "::1", "127.0.0.256", "10.0.0.1 127.0.0.1"}) {
        SCOPED_TRACE(value);
        start(std::string("[adk]\nlog_serv_peer=") + value + "\n");
        const Tool tool;
        subscribe(tool, VYXC_LOG_ERROR);
        vyx_log_serv_stop(kKindAdk);
    }
}

TEST_F(LogServ, ARegistrationLapsesUnlessRenewed) {
    start();
    const Tool tool;
    subscribe(tool, VYXC_LOG_ERROR);
    vyx_clock_shift(kLogServLapseMs - 1'000);
    subscribe(tool, VYXC_LOG_WARNING);  // a renewal, with another level to see it taken
    vyx_clock_shift(kLogServLapseMs - 1'000);
    VYX_ERROR("still subscribed");
    EXPECT_EQ(tool.lines_before("still subscribed"), std::vector<std::string>{});

    vyx_clock_shift(1'000);
    ASSERT_TRUE(subscribed_at(VYXC_LOG_NONE));
    VYX_ERROR("lapsed");
    subscribe(tool, VYXC_LOG_ERROR);
    VYX_ERROR("renewed");
    EXPECT_EQ(tool.lines_before("renewed"), std::vector<std::string>{});
}

TEST_F(LogServ, SendsNothingOnceStopped) {
    const Tool tool;
    {
        const test::LeakCheck leaks;
        start();
        subscribe(tool, VYXC_LOG_ERROR);
        VYX_ERROR("before the stop");
        ASSERT_TRUE(tool.receive());
        vyx_log_serv_stop(kKindAdk);
    }
    EXPECT_EQ(vyx_log_serv_port(kKindAdk), 0);
    EXPECT_EQ(vyx_log_serv_level(kKindAdk), VYXC_LOG_NONE);
    VYX_ERROR("after the stop");
    EXPECT_TRUE(tool.has_nothing_waiting());

    // It starts again as new: no subscriber, and the ids from 1.
    start();
    const Tool next;
    EXPECT_EQ(vyx_log_serv_level(kKindAdk), VYXC_LOG_NONE);
    subscribe(next, VYXC_LOG_ERROR);
    VYX_ERROR("again");
    const auto line = next.receive();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->id, 1u);
    EXPECT_TRUE(tool.has_nothing_waiting());
}

TEST_F(LogServ, StopsWhileOtherThreadsLog) {
    std::atomic<bool> logging = true;
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i) {
        writers.emplace_back([&] {
            while (logging) VYX_DEBUG("busy");
        });
    }
    const Tool tool;
    for (int round = 0; round < 20; ++round) {
        start();
        subscribe(tool, VYXC_LOG_ALL);
        ASSERT_TRUE(tool.receive());
        vyx_log_serv_stop(kKindAdk);
    }
    logging = false;
    for (auto& writer : writers) writer.join();
}

TEST_F(LogServ, StartsOnlyWhereItCan) {
    EXPECT_EQ(vyx_log_serv_start(kKindEdk), VYXC_ERR_INVALID_PARAM);
    vyx_log_serv_stop(kKindEdk);  // harmless, as is a stop of what never started
    vyx_log_serv_stop(kKindAdk);

    start();
    EXPECT_EQ(vyx_log_serv_start(kKindAdk), VYXC_ERR_REPEAT_CALL);
    vyx_log_serv_stop(kKindAdk);

    // Its port in another's hands: nothing runs, and the kit goes on without it.
    const auto holder = test::bound(SocketType::kDatagram, "0.0.0.0");
    vyx_log_serv_set_port_for_test(test::local_address(holder).port);
    EXPECT_EQ(vyx_log_serv_start(kKindAdk), VYXC_ERR_BIND_ADDR);
    EXPECT_EQ(vyx_log_serv_port(kKindAdk), 0);
}

}  // namespace
}  // namespace vyx
