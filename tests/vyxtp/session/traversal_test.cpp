// The signalling of a direct path: the traversal rpc, both ways, and the p2p connect that introduces a
// new path. Every message is written out by hand.
#include "kernel/clock.h"
#include "kernel/error.h"
#include "platform/address.h"
#include "vyxtp/session/harness.h"

namespace vyx::test {
namespace {

constexpr int kNatTraversal = 5;
constexpr int kP2pConnect = 6;
constexpr uint32_t kSerial = 99;

vyx_sock_addr_t address(const char* host, uint16_t port) {
    vyx_sock_addr_t address = *platform::parse_address(host);
    address.port = port;
    return address;
}

// 10.0.0.`last`, in the two forms.
Bytes raw_ipv4(uint8_t last, uint16_t port) {
    return join({hex("0200"), big_endian(port, 2), {10, 0, 0, last}, Bytes(8)});
}

Bytes wire_ipv4(uint8_t last, uint16_t port) {
    return join({hex("0002"), big_endian(port, 2), {10, 0, 0, last}});
}

const Bytes kRaw1234 = hex("0200 1388 01020304 0000000000000000");  // 1.2.3.4:5000
const Bytes kWire1234 = hex("0002 1388 01020304");
const Bytes kWireIpv6 = hex("0017 1770 20010DB8000000000000000000000001");  // [2001:db8::1]:6000
const Bytes kWireUpnp = hex("0002 1F40 09090909");                          // 9.9.9.9:8000

Bytes repeated(int field, const std::vector<Bytes>& entries) {
    Bytes out;
    for (const Bytes& entry : entries) out = join({out, bytes(field, entry)});
    return out;
}

SessionConfig serial_config() {
    SessionConfig config = Endpoint::config();
    config.conn_serial = kSerial;
    return config;
}

// An accepting session whose peer has logged in.
struct Device : Scripted {
    Device() : Scripted(Start::kAccepting, serial_config()) {
        EXPECT_EQ(feed(plain_login()), 0);
        sent();
        events.clear();
    }
};

TEST(NatTraversal, RequestCarriesTheFirstSixteenCandidates) {
    std::vector<vyx_sock_addr_t> candidates = {address("1.2.3.4", 5000), address("2001:db8::1", 6000)};
    for (uint8_t i = 2; i < 20; ++i)
        candidates.push_back(address(("10.0.0." + std::to_string(i)).c_str(), 7000));
    const std::vector<vyx_sock_addr_t> upnp = {address("9.9.9.9", 8000)};

    std::vector<Bytes> raw = {kRaw1234};
    std::vector<Bytes> wire = {kWire1234, kWireIpv6};
    for (uint8_t i = 2; i < 16; ++i) {
        raw.push_back(raw_ipv4(i, 7000));
        wire.push_back(wire_ipv4(i, 7000));
    }
    for (const bool try_upnp : {false, true}) {
        SCOPED_TRACE(try_upnp);
        Scripted client(Start::kConnected);
        ASSERT_EQ(vyx_vyxtp_start_nat_traversal(client.ctx(), candidates, upnp, try_upnp), 0);
        const Bytes param = join({repeated(1, raw), number(2, 1), number(3, try_upnp),
                                  try_upnp ? bytes(4, kWireUpnp) : Bytes(), repeated(5, wire)});
        EXPECT_EQ(client.sent(), to_hex(request(1, kNatTraversal, param)));
    }
}

TEST(NatTraversal, IsAskedOnlyOnAConnectedReliableUdpSession) {
    const std::vector<vyx_sock_addr_t> one = {address("1.2.3.4", 5000)};
    const struct {
        const char* what;
        Start start;
        int driver;
        size_t candidates;
        int result;
    } cases[] = {
        {"no candidates", Start::kConnected, kDriverUdt, 0, VYXC_ERR_INVALID_PARAM},
        {"over TCP", Start::kConnected, kDriverSys, 1, VYXC_ERR_INVALID_HANDLE},
        {"before the login", Start::kConnecting, kDriverUdt, 1, VYXC_ERR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scripted client(c.start);
        client.socket.driver = c.driver;
        EXPECT_EQ(vyx_vyxtp_start_nat_traversal(client.ctx(), std::span(one).first(c.candidates), {}, true),
                  c.result);
        client.socket.driver = kDriverUdt;
        EXPECT_EQ(client.sent(), "");
    }
}

TEST(NatTraversal, RequestReachesTheOwner) {
    const Bytes raw20 = join({kRaw1234, Bytes(4)});
    const struct {
        const char* what;
        Bytes param;
        int result;
        Events events;
    } cases[] = {
        {"both lists, the newer counts",
         join({bytes(1, kRaw1234), number(2, 1), number(3, 0), bytes(5, kWire1234), bytes(5, kWireIpv6)}),
         0,
         {"traversal 1 '1.2.3.4:5000,2001:db8::1:6000' upnp '' try 0"}},
        {"only the older list, with a raw entry of 20 bytes",
         join({bytes(1, raw20), bytes(1, kRaw1234)}),
         0,
         {"traversal 0 '1.2.3.4:5000' upnp '' try 0"}},
        {"only IPv6",
         join({number(2, 1), bytes(5, kWireIpv6)}),
         0,
         {"traversal 1 '2001:db8::1:6000' upnp '' try 0"}},
        {"UPnP asked, a newer version",
         join({bytes(1, kRaw1234), number(2, 7), number(3, 1), bytes(4, kWireUpnp), bytes(4, hex("000A"))}),
         0,
         {"traversal 1 '1.2.3.4:5000' upnp '9.9.9.9:8000' try 1"}},
        {"no candidates", join({number(2, 1), bytes(4, kWireUpnp)}), -1, {}},
        {"malformed", hex("0A"), -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device device;
        EXPECT_EQ(device.feed(request(1, kNatTraversal, c.param)), c.result);
        EXPECT_EQ(device.take_events(), c.events);
    }
}

TEST(NatTraversal, IsAnsweredWithThisSidesOffer) {
    const Bytes asked_upnp = join({bytes(1, kRaw1234), number(2, 1), number(3, 1), bytes(5, kWire1234)});
    const Bytes no_upnp = join({bytes(1, kRaw1234), number(2, 1), number(3, 0), bytes(5, kWire1234)});
    const Bytes lists =
        join({bytes(3, kRaw1234), number(4, 3), number(5, 7), number(6, kSerial), number(7, 1)});
    const Bytes own = join({bytes(10, kWire1234), bytes(10, kWireIpv6)});
    const char* refused = vyx_error_msg(VYXC_ERR_PEER_NOT_READY);
    const struct {
        const char* what;
        Bytes param;
        int code;
        Bytes answer;
    } cases[] = {
        {"UPnP asked", asked_upnp, 0,
         response(1, kNatTraversal, 0,
                  join({number(1, 0), text(2, ""), lists, number(8, 1), bytes(9, kWireUpnp), own}))},
        {"UPnP not asked", no_upnp, 0,
         response(1, kNatTraversal, 0, join({number(1, 0), text(2, ""), lists, number(8, 0), own}))},
        {"refused", asked_upnp, VYXC_ERR_PEER_NOT_READY,
         response(1, kNatTraversal, VYXC_ERR_PEER_NOT_READY,
                  join({number(1, VYXC_ERR_PEER_NOT_READY), text(2, refused), number(4, 0), number(5, 7),
                        number(6, kSerial), number(7, 1), number(8, 0)}),
                  0, refused)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device device;
        device.traversal_code = c.code;
        if (c.code == 0) {
            device.allotted_session = 3;
            device.own_offer.candidates.push(address("1.2.3.4", 5000));
            device.own_offer.candidates.push(address("2001:db8::1", 6000));
            device.own_offer.upnp.push(address("9.9.9.9", 8000));
        }
        ASSERT_EQ(device.feed(request(1, kNatTraversal, c.param)), 0);
        EXPECT_EQ(device.sent(), to_hex(c.answer));
    }
}

TEST(NatTraversal, IsServedOnlyAfterTheLogin) {
    Scripted device(Start::kAccepting);
    EXPECT_EQ(device.feed(request(1, kNatTraversal, bytes(1, kRaw1234))), -1);
    EXPECT_EQ(device.take_events(), Events{});
    EXPECT_EQ(device.sent(), "");
}

TEST(NatTraversal, AnswerReachesTheOwner) {
    std::vector<Bytes> upnp;
    std::string upnp_text;
    for (uint8_t i = 0; i < 17; ++i) {
        upnp.push_back(wire_ipv4(i, 8000));
        upnp_text += (i ? ",10.0.0." : "10.0.0.") + std::to_string(i) + ":8000";
    }
    const std::vector sixteen(upnp.begin(), upnp.end() - 1);
    const std::string sixteen_text = upnp_text.substr(0, upnp_text.rfind(','));
    const Bytes target = join({number(4, 3), number(5, 7), number(6, 4294967295)});
    const Bytes lists = join({bytes(3, kRaw1234), bytes(10, kWire1234), bytes(10, kWireIpv6)});
    const struct {
        const char* what;
        Bytes response;
        Events events;
    } cases[] = {
        {"sixteen UPnP addresses",
         response(1, kNatTraversal, 0,
                  join({number(1, 0), lists, target, number(8, 1), repeated(9, sixteen)})),
         {"answer '1.2.3.4:5000,2001:db8::1:6000' upnp '" + sixteen_text + "' try 1 for 3 7 4294967295"}},
        {"seventeen are none",
         response(1, kNatTraversal, 0, join({number(1, 0), lists, target, number(8, 1), repeated(9, upnp)})),
         {"answer '1.2.3.4:5000,2001:db8::1:6000' upnp '' try 0 for 3 7 4294967295"}},
        {"only the older list",
         response(1, kNatTraversal, 0, join({bytes(3, kRaw1234), target})),
         {"answer '1.2.3.4:5000' upnp '' try 0 for 3 7 4294967295"}},
        {"an error in the result", response(1, kNatTraversal, 0, join({number(1, -29), lists, target})), {}},
        {"an error in the response alone", response(1, kNatTraversal, -29, join({lists, target})), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scripted client(Start::kConnected);
        EXPECT_EQ(client.feed(c.response), 0);
        EXPECT_EQ(client.take_events(), c.events);
    }
}

TEST(P2pConnect, NamesTheConnectionToReplace) {
    Scripted path(Start::kIdle);
    ASSERT_EQ(vyx_vyxtp_p2p_connect(path.ctx(), {3, 7, kSerial}), 0);
    EXPECT_EQ(path.state(), SessionState::kConnecting);
    EXPECT_EQ(path.sent(),
              to_hex(request(1, kP2pConnect, join({number(1, 3), number(2, 7), number(3, kSerial)}))));
}

// Nothing is taken over unless the owner agrees, and a request that names no connection never asks it.
TEST(P2pConnect, TakesOverOnlyWhatTheOwnerAgreesTo) {
    const Bytes named = join({number(1, 3), number(2, 7), number(3, kSerial)});
    const Bytes agreed = response(1, kP2pConnect, 0, join({text(1, ""), number(2, 0xFFFFFFFF)}));
    const Bytes refused =
        response(1, kP2pConnect, VYXC_ERR_INVALID_HANDLE, join({text(1, ""), number(2, 0xFFFFFFFF)}), 0,
                 vyx_error_msg(VYXC_ERR_INVALID_HANDLE));
    const struct {
        const char* what;
        Bytes param;
        int check;
        int take_over;
        int result;
        Events events;
        Bytes answer;
    } cases[] = {
        {"agreed", named, 0, 0, 0, {"check 3 7 99", "take over 3 7 99"}, agreed},
        {"agreed, but not taken",
         named,
         0,
         VYXC_ERR_NOT_READY,
         -1,
         {"check 3 7 99", "take over 3 7 99"},
         agreed},
        {"refused", named, VYXC_ERR_INVALID_HANDLE, 0, 0, {"check 3 7 99"}, refused},
        {"a serial of all ones is a serial",
         join({number(1, 3), number(2, 7), number(3, 0xFFFFFFFF)}),
         VYXC_ERR_INVALID_HANDLE,
         0,
         0,
         {"check 3 7 4294967295"},
         refused},
        {"no serial", join({number(1, 3), number(2, 7)}), 0, 0, 0, {}, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scripted path(Start::kAccepting);
        path.p2p_check_code = c.check;
        path.take_over_code = c.take_over;
        EXPECT_EQ(path.feed(request(1, kP2pConnect, c.param)), c.result);
        EXPECT_EQ(path.take_events(), c.events);
        EXPECT_EQ(to_hex(path.socket.take_output()), to_hex(c.answer));
        const bool handed_over = c.result == 0 && c.events.size() == 2;
        EXPECT_EQ(path.state(), handed_over ? SessionState::kIdle : SessionState::kAccepting);
        if (!handed_over) continue;

        // A path that changed hands is read and written no more, not even for a goodbye.
        path.socket.feed(request(1, kP2pConnect, c.param));
        const size_t read_at = path.socket.read_at;
        EXPECT_EQ(path.pass(), 0);
        vyx_vyxtp_disconnect(path.ctx(), 0);
        EXPECT_EQ(path.socket.read_at, read_at);
        EXPECT_EQ(path.take_events(), Events{});
        EXPECT_EQ(path.socket.take_output(), Bytes{});
    }
}

TEST(P2pConnect, IsAnsweredOnlyOnANewPath) {
    Scripted connected(Start::kConnected);
    EXPECT_EQ(connected.feed(request(1, kP2pConnect, join({number(1, 3), number(2, 7), number(3, kSerial)}))),
              -1);
    EXPECT_EQ(connected.take_events(), Events{});
}

// The peer takes the path over only once our answer has reached it; an answer that the socket took only
// in part holds the path back until the rest is out.
TEST(P2pConnect, TakesThePathOverOnceTheAnswerHasLeftWhole) {
    const Bytes agreed = response(1, kP2pConnect, 0, join({text(1, ""), number(2, 0xFFFFFFFF)}));
    Scripted path(Start::kAccepting);
    path.socket.room = 5;
    EXPECT_EQ(path.feed(request(1, kP2pConnect, join({number(1, 3), number(2, 7), number(3, kSerial)}))), 0);
    EXPECT_EQ(path.pass(), 0);
    EXPECT_EQ(path.take_events(), Events{"check 3 7 99"});
    EXPECT_EQ(path.state(), SessionState::kAccepting);

    path.socket.room = SIZE_MAX;
    EXPECT_EQ(path.pass(), 0);
    EXPECT_EQ(path.take_events(), Events{"take over 3 7 99"});
    EXPECT_EQ(path.state(), SessionState::kIdle);
    EXPECT_EQ(to_hex(path.socket.take_output()), to_hex(agreed));
    EXPECT_EQ(path.pass(), 0);
    EXPECT_EQ(path.take_events(), Events{});
}

TEST(P2pConnect, HandsThePathOverALittleAfterThePeerAgreed) {
    const Bytes seen = join({text(1, "5.6.7.8"), number(2, 9)});
    const struct {
        const char* what;
        Bytes result;
        int take_over;
        const char* event;
    } cases[] = {
        {"agreed", seen, 0, "connected '5.6.7.8' 9"},
        {"agreed without a result", {}, 0, "connected"},
        {"agreed, but not taken", seen, VYXC_ERR_NOT_READY, "connected '5.6.7.8' 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scripted path(Start::kIdle);
        path.take_over_code = c.take_over;
        ASSERT_EQ(vyx_vyxtp_p2p_connect(path.ctx(), {3, 7, kSerial}), 0);
        path.sent();
        ASSERT_EQ(path.feed(response(1, kP2pConnect, 0, c.result)), 0);
        EXPECT_EQ(path.pass(), 0);
        EXPECT_EQ(path.take_events(), Events{});
        vyx_clock_shift(100);
        EXPECT_EQ(path.pass(), c.take_over == 0 ? 0 : -1);
        EXPECT_EQ(path.take_events(), Events{c.event});
        if (c.take_over != 0) {
            EXPECT_EQ(path.state(), SessionState::kConnecting);
            continue;
        }
        EXPECT_EQ(path.state(), SessionState::kIdle);

        vyx_clock_shift(100'000);
        EXPECT_EQ(path.pass(), 0);
        vyx_vyxtp_disconnect(path.ctx(), 0);
        EXPECT_EQ(path.take_events(), Events{});
        EXPECT_EQ(path.socket.take_output(), Bytes{});
    }
}

TEST(P2pConnect, AnswerFailsThePathUnlessItWasAskedForAndAgreed) {
    const struct {
        const char* what;
        bool introduced;
        Bytes response;
    } cases[] = {
        {"refused", true, response(1, kP2pConnect, VYXC_ERR_INVALID_HANDLE)},
        {"malformed result", true, response(1, kP2pConnect, 0, hex("0A"))},
        {"twice", true, join({response(1, kP2pConnect), response(1, kP2pConnect)})},
        {"a login's answer", true, response(1, 1)},
        {"never asked", false, response(1, kP2pConnect)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scripted path(c.introduced ? Start::kIdle : Start::kConnecting);
        if (c.introduced) {
            ASSERT_EQ(vyx_vyxtp_p2p_connect(path.ctx(), {3, 7, kSerial}), 0);
        }
        EXPECT_EQ(path.feed(c.response), -1);
        EXPECT_EQ(path.take_events(), Events{});
    }
}

}  // namespace
}  // namespace vyx::test
