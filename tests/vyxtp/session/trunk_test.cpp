// Trunks, their commands, the keepalive, the status log and the relay's framing.
#include "kernel/clock.h"
#include "net/udt_driver.h"
#include "platform/address.h"
#include "udt/api.h"
#include "vyxtp/session/harness.h"
#include "vyxtp/session/trunk_commands.h"

namespace vyx::test {
namespace {

Bytes set_max_trunk_size(uint32_t size) {
    return trunk(0, join({hex("0001"), big_endian(size, 4)}));
}

Bytes keepalive(uint64_t send_time, uint64_t echo_time, uint32_t id) {
    return trunk(0,
                 join({hex("0000"), big_endian(send_time, 8), big_endian(echo_time, 8), big_endian(id, 4)}));
}

Bytes relayed(const Bytes& trunk) {
    return join({hex("01090100"), big_endian(trunk.size() + 4, 4), hex("00000123"), trunk});
}

TEST(Trunk, AnnouncesItsLargestSize) {
    Scripted s(Start::kIdle);
    ASSERT_EQ(vyx_vyxtp_send_set_max_trunk_size(s.ctx()), 0);
    EXPECT_EQ(s.sent(), to_hex(hex("01 08 0000 00 00000E  0001 00008000")));
}

TEST(Trunk, ACommandTakes126BytesOfArgumentsAtMost) {
    Scripted s(Start::kIdle);
    const Bytes most(126, 0xAB);
    ASSERT_EQ(_vyx_vyxtp_send_trunk_cmd(s.ctx(), 7, most), 0);
    EXPECT_EQ(s.sent(), to_hex(join({hex("01 08 0000 00 000088  0007"), most})));
    const Bytes more(127, 0xAB);
    EXPECT_EQ(_vyx_vyxtp_send_trunk_cmd(s.ctx(), 7, more), -1);
    EXPECT_EQ(s.sent(), "");
}

TEST(Trunk, MalformedInputGivesItsCode) {
    const struct {
        const char* what;
        Bytes input;
        int result;
    } cases[] = {
        {"header of 7", hex("01 07 0000 00 0000"), -19},
        {"header of 0", hex("01 00"), -19},
        {"trunk shorter than its header", hex("01 08 0000 00 000007"), -19},
        {"no command type", trunk(0, hex("00")), -1},
        {"keepalive cut short", trunk(0, Bytes(17)), -1},
        {"size cut short", trunk(0, hex("0001 000080")), -1},
        {"unknown trunk command", trunk(0, hex("0007")), 0},
        {"encrypted without a key", trunk(2, Bytes(16), true), -19},
        {"larger than was announced", trunk(0, Bytes(32825, 7)), -21},
        {"as large as fits", trunk(0, Bytes(32824, 7)), 0},
        {"no message header", trunk(2, hex("000000")), -19},
        {"message header cut short", trunk(2, hex("00000005 0801 1000")), -19},
        {"message header length wraps", trunk(2, hex("FFFFFFFD 0801")), -19},
        {"message header malformed", trunk(2, hex("00000001 08")), -19},
        {"message above 64 MiB", trunk(2, message_header(1, (64 << 20) + 1)), -19},
        {"message of 4 GiB", trunk(2, message_header(1, 0xFFFFFFFF)), -19},
        {"data on the system stream", message(1, 1, {}), -19},
        {"service 65536 is data", message(1, 65536, prefixed({})), -19},
        {"command cut short", message(2, 0, hex("00000009 0A")), -19},
        {"command malformed", message(1, 0, prefixed(hex("0A05"))), -19},
        {"command of no kind", join({message(1, 0, prefixed({})), message(2, 0, prefixed({}))}), 0},
        {"unknown system commands", join({notify(1, 9, {}), request(1, 9), response(1, 9)}), 0},
        {"open request malformed", request(2, 3, hex("10")), -19},
        {"close request for no stream", request(2, 4), -1},
        {"goodbye malformed", notify(1, 2, hex("08")), -1},
        {"login once connected", plain_login(), -1},
        {"login answer once connected", response(1, 1), -1},
        {"key request once connected", request(1, 7), -1},
        {"key once connected", response(1, 7, 0, text(1, "key")), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LeakCheck leaks;
        Scripted s(Start::kConnected);
        EXPECT_EQ(s.feed(c.input), c.result);
        EXPECT_EQ(s.events, Events{});
    }
}

TEST(Trunk, ToleratesOtherVersionsLongerHeadersAndSurplusBytes) {
    Scripted s(Start::kConnected);
    s.open();
    ASSERT_EQ(s.feed(join({
                  hex("FF 0C 0002 02 000018 DEADBEEF  00000004 0801 1002 'ab' 'XX'"),
                  trunk(2, join({message_header(1, 3), hex("'c'")})),
                  trunk(2, hex("'de' 'XX'")),
                  message(2, 1, {}),
              })),
              0);
    EXPECT_EQ(s.messages, (std::vector{hex("'ab'"), hex("'cde'"), Bytes()}));
}

TEST(Trunk, InputMayBeSplitAtEveryByte) {
    const Bytes trunks[] = {
        set_max_trunk_size(50000),
        plain_login(),
        open_request(2, 1),
        open_request(3, 2),
        trunk(2, join({message_header(1, 6), hex("'abc'")})),
        keepalive(0, 1, 1),
        message(3, 2, hex("'other'")),
        trunk(2, hex("'def'")),
        notify(1, 300, hex("'n'")),
        request(2, 4),
    };
    const Events expected = {"verify admin secret", "login 0 '' 0",  "start 2 1 ''",          "start 3 2 ''",
                             "message 3 2 5",       "message 2 1 6", "request 1 0 300 0 'n'", "stop 2 1"};
    for (const bool relay : {false, true}) {
        Bytes input;
        if (relay) input = hex("01040503 00000004 0801 1005");
        for (const Bytes& t : trunks) input = join({input, relay ? relayed(t) : t});

        for (size_t cut = 0; cut < input.size(); ++cut) {
            Scripted s(Start::kAccepting);
            if (relay) vyx_vyxtp_set_relay_framing(s.ctx(), 0x123, "relay");
            if (cut == 0) s.socket.read_limit = 1;  // every cut at once
            ASSERT_EQ(s.feed({input.begin(), input.begin() + cut}), 0) << cut;
            ASSERT_EQ(s.feed({input.begin() + cut, input.end()}), 0) << cut;
            ASSERT_EQ(s.events, expected) << cut;
            ASSERT_EQ(s.messages.back(), hex("'abcdef'")) << cut;
        }
    }
}

TEST(Trunk, ALargerSizeTakesEffectWithinTheSamePass) {
    Scripted s(Start::kConnected);
    s.open();
    const Bytes big = pattern(99000);
    ASSERT_EQ(s.feed(join({set_max_trunk_size(100000), message(2, 1, hex("'a'")), set_max_trunk_size(1000),
                           message(2, 1, big)})),
              0);
    EXPECT_TRUE(s.messages == (std::vector{hex("'a'"), big}));
    EXPECT_EQ(s.feed(trunk(0, Bytes(100057, 7))), VYXC_ERR_RECV);
}

TEST(Trunk, AnnouncedSizesCostNoMemoryAndAreCapped) {
    Scripted s(Start::kConnected);
    vyx_vyxtp_set_relay_framing(s.ctx(), 0x123, "relay");
    const size_t before = vyx_mem_usage().bytes;
    ASSERT_EQ(s.feed(join(
                  {relayed(set_max_trunk_size(0xFFFFFFFF)), relayed(trunk(2, message_header(1, 64 << 20)))})),
              0);
    EXPECT_LT(vyx_mem_usage().bytes, before + 10000);

    // Only the relay's own packet can claim to be longer than any trunk.
    EXPECT_EQ(s.feed(relayed(trunk(0, Bytes(0xFFFFFF - 8, 7)))), 0);
    EXPECT_EQ(s.feed(join({hex("01040503 FFFFFFFF"), Bytes(0xFFFFFF + 64)})), VYXC_ERR_RECV);
}

TEST(Keepalive, EchoesEachTimeOnce) {
    Scripted s(Start::kAccepting);
    const uint64_t before = vyx_get_tick_ms();
    ASSERT_EQ(s.feed(keepalive(0x1122, 0, 9)), 0);
    const Bytes answer = s.socket.take_output();
    const uint64_t stamp = read_big_endian(ByteView(answer).subspan(10, 8));
    EXPECT_TRUE(before <= stamp && stamp <= vyx_get_tick_ms());
    EXPECT_EQ(answer, keepalive(stamp, 0x1122, 9));

    ASSERT_EQ(s.feed(trunk(0, hex("0000 0000000000003344 0000000000001122"))), 0);
    EXPECT_EQ(s.sent(), to_hex(hex("01 08 0000 00 00001E  0000 0000000000000000 0000000000003344 00000000")));
    ASSERT_EQ(s.feed(keepalive(0, 0x3344, 9)), 0);
    EXPECT_EQ(s.sent(), "");
}

TEST(Keepalive, OnlyTheConnectingSideProbesAndBothGiveUp) {
    Scripted client(Start::kConnected);
    Scripted device(Start::kAccepting);
    std::vector<uint64_t> ids;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(client.sent(), "");
        vyx_clock_shift(10'000);
        const Bytes probe = hex(client.sent());
        ASSERT_EQ(probe.size(), 30u);
        EXPECT_EQ(read_big_endian(ByteView(probe).subspan(18, 8)), 0u);
        ids.push_back(read_big_endian(ByteView(probe).last(4)));
        EXPECT_EQ(device.sent(), "");
    }
    EXPECT_EQ(ids[1], ids[0] + 1);

    ASSERT_EQ(client.feed(hex("01")), 0);  // any byte is a sign of life
    vyx_clock_shift(10'000);
    EXPECT_EQ(device.pass(), VYXC_ERR_TIMEOUT);
    EXPECT_EQ(client.pass(), 0);
    vyx_clock_shift(20'000);
    EXPECT_EQ(client.pass(), VYXC_ERR_TIMEOUT);
}

size_t count_of(const std::string& text, std::string_view part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A reliable-UDP connection on loopback whose server end holds one packet unread.
struct UdtBacklog {
    UdtBacklog() {
        EXPECT_EQ(UDT::startup(), 0);
        auto address = *platform::parse_address("127.0.0.1");
        EXPECT_EQ(UDT::bind(listener, address), 0);
        EXPECT_EQ(UDT::listen(listener, 1), 0);
        EXPECT_EQ(UDT::getsockname(listener, address), 0);
        EXPECT_EQ(UDT::connect(client, address), 0);
        server = UDT::accept(listener, nullptr);
        const char byte = 'x';
        EXPECT_EQ(UDT::send(client, &byte, 1), 1);
        const vyx_socket_t unread = {kDriverUdt, server};
        EXPECT_TRUE(eventually([&] { return vyx_udt_get_recv_pending(&unread) == 1; }));
    }
    ~UdtBacklog() {
        for (const auto u : {client, server, listener}) UDT::close(u);
        UDT::cleanup();
    }

    UDT::UDTSOCKET listener = UDT::socket(AddressFamily::kIpv4, 1);
    UDT::UDTSOCKET client = UDT::socket(AddressFamily::kIpv4, 1);
    UDT::UDTSOCKET server = VYX_UDT::INVALID_UDTSOCK;
};

TEST(StatusLog, TellsEveryFiveSecondsWhatWaitsInTheSocketAndHowManyLiveMessagesAreQueued) {
    const UdtBacklog backlog;
    const LogCapture log;
    const auto logs = [&] { return count_of(log.text(), "udt status monitor"); };
    Scripted s(Start::kConnected);
    s.socket.handle = backlog.server;
    const int live = s.open(kServiceLive);
    const int vod = s.open(kServiceVod);
    s.socket.room = 0;
    for (const auto& [stream, service] :
         {std::pair(live, kServiceLive), {live, kServiceLive}, {vod, kServiceVod}}) {
        ASSERT_EQ(vyx_vyxtp_send_msg(s.ctx(), {static_cast<uint16_t>(stream), static_cast<uint16_t>(service),
                                               hex("'frame'")}),
                  0);
    }

    vyx_clock_shift(4000);
    ASSERT_EQ(s.pass(), 0);
    EXPECT_EQ(logs(), 0u);
    vyx_clock_shift(1000);
    ASSERT_EQ(s.pass(), 0);
    EXPECT_EQ(logs(), 1u);
    EXPECT_TRUE(log.contains("udt status monitor, conn=7, sending buf data = 0, recving buf data = 1"))
        << log.text();
    EXPECT_TRUE(log.contains("vyxtp queue stream data, conn=7, data count = 2")) << log.text();

    // Sent, they are no longer counted; a clock that goes back starts the interval again at once.
    s.socket.room = SIZE_MAX;
    ASSERT_EQ(s.pass(), 0);
    EXPECT_EQ(logs(), 1u);
    vyx_clock_shift(-1000);
    ASSERT_EQ(s.pass(), 0);
    EXPECT_EQ(logs(), 2u);
    EXPECT_TRUE(log.contains("vyxtp queue stream data, conn=7, data count = 0")) << log.text();
}

TEST(StatusLog, IsNotWrittenForTcp) {
    const LogCapture log;
    Pair p(Endpoint::config(), Endpoint::config());
    ASSERT_TRUE(p.log_in());
    vyx_clock_shift(5000);
    ASSERT_TRUE(p.run_until([] { return true; }));
    EXPECT_EQ(p.client_result, 0);
    EXPECT_FALSE(log.contains("udt status monitor")) << log.text();
    EXPECT_FALSE(log.contains("vyxtp queue stream data")) << log.text();
}

struct RelayFraming : testing::Test {
    RelayFraming() { vyx_vyxtp_set_relay_framing(s.ctx(), 0x123, "relay"); }
    Scripted s{Start::kAccepting};
};

TEST_F(RelayFraming, PrefixesEveryTrunk) {
    ASSERT_EQ(vyx_vyxtp_send_set_max_trunk_size(s.ctx()), 0);
    EXPECT_EQ(s.sent(), to_hex(hex("01090100 00000012 00000123  01 08 0000 00 00000E  0001 00008000")));
}

TEST_F(RelayFraming, APushMessageEndsOnlyTheSessionThatItNames) {
    EXPECT_EQ(s.feed(hex("01040503 00000001 08")), 0);
    EXPECT_EQ(s.sent(), "");
    EXPECT_EQ(s.feed(hex("01040503 00000004 0809 1005")), 0);
    EXPECT_EQ(s.sent(), to_hex(hex("01040502 00000006 0809 1005 1806")));

    // The answer waits behind a trunk that has begun.
    s.socket.room = 5;
    ASSERT_EQ(vyx_vyxtp_send_set_max_trunk_size(s.ctx()), 0);
    EXPECT_EQ(s.feed(hex("01040503 00000005 0809 10A302")), -1);
    EXPECT_TRUE(s.over_duration);
    s.socket.room = SIZE_MAX;
    EXPECT_EQ(s.sent(),
              to_hex(join({relayed(set_max_trunk_size(32768)), hex("01040502 00000007 0809 10A302 1800")})));
}

TEST_F(RelayFraming, AnUnknownPacketFailsOnceThereIsMoreThanItsHeader) {
    EXPECT_EQ(s.feed(hex("02090100 00000000")), 0);
    EXPECT_EQ(s.feed(hex("00")), -1);
}

}  // namespace
}  // namespace vyx::test
