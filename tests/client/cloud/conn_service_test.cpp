#include "client/cloud/conn_service.h"

#include <atomic>
#include <mutex>

#include "client/cloud/packets.h"
#include "client/cloud/service.h"
#include "client/worker/client_worker.h"
#include "client/worker/directory.h"
#include "eid/eid.h"
#include "kernel/clock.h"
#include "kernel/config.h"
#include "kernel/error.h"
#include "net/loopback.h"
#include "udt/api.h"
#include "vyxtp/conn/conn.h"
#include "vyxtp/conn/p2p_connor.h"
#include "vyxtp/conn/sdk_ctx.h"
#include "wire/message.h"

namespace vyx::test {
namespace {

constexpr uint16_t kRegion = 100;

struct Seen {
    int conn;
    int type;
    int ec;
};

std::mutex g_events_lock;
std::vector<Seen> g_events;

void VYXC_CALL record(int conn, int type, int, int ec, const char*, const char*, int,
                      const vyxc_dev_info_t*) {
    std::lock_guard lock(g_events_lock);
    g_events.push_back({conn, type, ec});
}

bool has_event(int conn, int ec) {
    std::lock_guard lock(g_events_lock);
    for (const Seen& seen : g_events) {
        if (seen.conn == conn && seen.type == VYXC_EVENT_CONNECT && seen.ec == ec) return true;
    }
    return false;
}

size_t event_count() {
    std::lock_guard lock(g_events_lock);
    return g_events.size();
}

// A server of the fake cloud: one UDP socket on the loopback.
struct FakeServer {
    vyx_socket_ptr socket = bound(SocketType::kDatagram);
    uint16_t port() const { return local_address(socket).port; }

    // The next datagram, with its sender.
    Bytes receive(vyx_sock_addr_t& from) const {
        std::array<uint8_t, 2048> buffer;
        const int length = vyx_socket_recvfrom(socket.get(), buffer, from, 10'000);
        return length > 0 ? Bytes(buffer.begin(), buffer.begin() + length) : Bytes();
    }
    void send(ByteView packet, const vyx_sock_addr_t& to) const {
        ASSERT_EQ(vyx_socket_sendto(socket.get(), packet, to, 1000), static_cast<int>(packet.size()));
    }
};

// The directory names one region, whose first dsidx list is the given server.
void set_directory(uint16_t dsidx_udp_port) {
    auto table = make_region_table(1);
    ASSERT_TRUE(table);
    vyx_region_t& region = table->items[0];
    region.code = kRegion;
    region.dsidx_1st.count = 1;
    copy_text(region.dsidx_1st.items[0].name, "DSIDX1");
    copy_text(region.dsidx_1st.items[0].host, "127.0.0.1");
    region.dsidx_1st.items[0].port = 1;
    region.dsidx_1st.items[0].second_port = dsidx_udp_port;
    table->current = 0;
    DirectoryAccess().replace(std::move(*table));
}

// With `dms`, the answer names one dms, which moves the session on.
Bytes get_dev_dms_resp(uint32_t msg_id, const char* eid, bool dms = false) {
    auto host = make_message<Vyxp__Base__Address>();
    host.addr_case = VYXP__BASE__ADDRESS__ADDR_HOSTNAME;
    host.hostname = text_field("127.0.0.9");
    auto addr = make_message<Vyxpdms__Base__AddrInfo>();
    addr.addr = &host;
    VYX_SET(addr, udp_port, 9u);
    auto entry = make_message<Vyxpdms__Base__EntryAddr>();
    entry.poid_eid = text_field("DMS1");
    entry.addr = &addr;
    Vyxpdms__Base__EntryAddr* entries[] = {&entry};
    auto info = make_message<Vyxpdsidx__Base__DevDmsInfo>();
    info.uoid_eid = text_field(eid);
    if (dms) {
        info.n_dms_list = 1;
        info.dms_list = entries;
    }
    Vyxpdsidx__Base__DevDmsInfo* infos[] = {&info};
    auto answer = make_message<Vyxpdsidx__Adk__GetDevDmsResp>();
    VYX_SET(answer, msg_id, msg_id);
    answer.n_dms_list = 1;
    answer.dms_list = infos;
    Buffer packet;
    const int length =
        pack_packet<Vyxpdsidx__Adk__GetDevDmsResp, packet_kind::kGetDevDmsResp>(answer, packet);
    EXPECT_GT(length, 0);
    return Bytes(packet.begin(), packet.end());
}

class ConnService : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        vyx_config_set_path_for_test("");
        {
            std::lock_guard lock(g_events_lock);
            g_events.clear();
        }
        ASSERT_EQ(vyx_adk_ctx_init(0), 0);
        vyx_sdk_ctx(kKindAdk).connect_event_proc = record;
        ASSERT_EQ(_vyxc_client_worker_start(dir.path().c_str(), nullptr), 0);
        ASSERT_EQ(_vyxc_conn_service_start(0), 0);
        eid = eid_encode(200, kRegion, 7);
        ASSERT_FALSE(eid.empty());
    }
    void TearDown() override {
        _vyxc_conn_service_stop();
        _vyxc_client_worker_stop();
        vyx_adk_ctx_uninit();
    }

    // A connection found through the cloud; its id.
    int connect() {
        ConnRef conn = vyx_conn_alloc();
        EXPECT_TRUE(conn);
        EXPECT_EQ(_vyxc_conn_service_connect(conn->id, conn->serial, eid.c_str(), "admin", "secret", 0, 0),
                  0);
        return conn->id;
    }

    TempDir dir;
    std::string eid;
};

TEST(CloudPackets, MatchBytesWrittenByHand) {
    char eid[] = "A";
    char* eids[] = {eid};
    auto request = make_message<Vyxpdsidx__Adk__GetDevDmsReq>();
    VYX_SET(request, msg_id, 0x102u);
    request.n_uoid_eid_list = 1;
    request.uoid_eid_list = eids;
    Buffer packet;
    ASSERT_EQ(_vyxc_pack_dsidx_get_dev_dms_req(request, packet), 14);
    EXPECT_EQ(to_hex(packet), to_hex(hex("01 03 01 01 00000006  08 8202  12 01 'A'")));

    // A whole packet of its kind only: cut, longer, of another method, or of another service.
    const Bytes answer = hex("01 03 01 02 00000003  08 8202");
    EXPECT_TRUE(_vyxc_unpack_dsidx_get_dev_dms_resp(answer));
    EXPECT_EQ(_vyxc_unpack_dsidx_get_dev_dms_resp(answer)->msg_id, 0x102u);
    for (const char* bad : {"01 03 01 02 00000003  08 82", "01 03 01 02 00000003  08 8202 00",
                            "01 03 01 01 00000003  08 8202", "01 02 01 02 00000003  08 8202", "01 03 01"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(_vyxc_unpack_dsidx_get_dev_dms_resp(hex(bad)));
    }
}

TEST_F(ConnService, RefusesWhatCannotStart) {
    ConnRef conn = vyx_conn_alloc();
    ASSERT_TRUE(conn);
    EXPECT_EQ(_vyxc_conn_service_connect(conn->id, conn->serial, "NOTANID", "u", "p", 0, 0),
              VYXC_ERR_INVALID_EID);
    EXPECT_EQ(_vyxc_conn_service_connect(conn->id, conn->serial, eid.c_str(), nullptr, "p", 0, 0),
              VYXC_ERR_INVALID_PARAM);
    _vyxc_conn_service_stop();
    EXPECT_EQ(_vyxc_conn_service_connect(conn->id, conn->serial, eid.c_str(), "u", "p", 0, 0),
              VYXC_ERR_NOT_READY);
    EXPECT_EQ(event_count(), 0u);
}

TEST_F(ConnService, AnOfflineDeviceEndsItsConnectAndAForgedAnswerIsIgnored) {
    const FakeServer dsidx;
    set_directory(dsidx.port());
    const int conn = connect();

    vyx_sock_addr_t client;
    const Bytes request = dsidx.receive(client);
    const auto asked = _vyxc_unpack_dsidx_get_dev_dms_resp(request);  // a request does not read as an answer
    EXPECT_FALSE(asked);
    const auto body = packet_body(packet_kind::kGetDevDmsReq, request);
    ASSERT_TRUE(body);
    const auto decoded = unpack<Vyxpdsidx__Adk__GetDevDmsReq>(*body);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->n_uoid_eid_list, 1u);
    EXPECT_EQ(std::string(decoded->uoid_eid_list[0]), eid);

    // The right msg_id from a host that was never asked counts for nothing: had it, the session would
    // have gone on to a dms and ignored the real answer.
    const FakeServer forger;
    forger.send(get_dev_dms_resp(decoded->msg_id, eid.c_str(), /*dms=*/true), client);
    dsidx.send(get_dev_dms_resp(decoded->msg_id ^ 1, eid.c_str(), true),
               client);  // another nonce: ignored too
    const Bytes answer = get_dev_dms_resp(decoded->msg_id, eid.c_str());
    // The asked server's answer ends the session: its region has no dms for the device.
    dsidx.send(answer, client);
    ASSERT_TRUE(eventually([&] { return has_event(conn, VYXC_ERR_DEVICE_OFFLINE); }));
    EXPECT_EQ(event_count(), 1u);
}

TEST_F(ConnService, ACloseEndsTheSearchWithoutAnEvent) {
    const FakeServer dsidx;
    set_directory(dsidx.port());
    const int conn = connect();
    vyx_sock_addr_t client;
    const Bytes request = dsidx.receive(client);
    ASSERT_FALSE(request.empty());
    _vyxc_conn_service_close_conn(conn);
    // A second connect goes through the same steps and is told, while the first stays silent.
    const int second = connect();
    const Bytes again = dsidx.receive(client);
    const auto second_request =
        unpack<Vyxpdsidx__Adk__GetDevDmsReq>(*packet_body(packet_kind::kGetDevDmsReq, again));
    ASSERT_TRUE(second_request);
    dsidx.send(get_dev_dms_resp(second_request->msg_id, eid.c_str()), client);
    ASSERT_TRUE(eventually([&] { return has_event(second, VYXC_ERR_DEVICE_OFFLINE); }));
    EXPECT_EQ(event_count(), 1u);
}

TEST_F(ConnService, AResetTellsAPendingConnectOnTheWorker) {
    const FakeServer dsidx;
    set_directory(dsidx.port());
    const int conn = connect();
    vyx_sock_addr_t client;
    ASSERT_FALSE(dsidx.receive(client).empty());
    const int port = _vyxc_conn_service_trans_port();
    ASSERT_EQ(_vyxc_conn_service_restart(port, 5), 0);
    EXPECT_EQ(event_count(), 0u);  // not inside the call
    ASSERT_TRUE(eventually([&] { return has_event(conn, VYXC_ERR_CONNECT_FAILED); }));
    EXPECT_GE(_vyxc_conn_service_trans_port(), port);
    EXPECT_LT(_vyxc_conn_service_trans_port(), port + 5);
}

TEST_F(ConnService, TheEncryptTypeProviderAsksAtMostEvery200MsAndBelievesAnAnswerFor10s) {
    // The probe goes to where devices answer the search, not to the port that the connection dials.
    const vyx_socket_ptr device = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kDatagram);
    ASSERT_EQ(vyx_socket_bind(device.get(), address("127.0.0.1", 29999)), 0);
    const vyx_sock_addr_t dialled = address("127.0.0.1", 8000);
    vyx_sock_addr_t client;
    // The probes that have arrived; each is a search request without an eid.
    const auto probes = [&] {
        int count = 0;
        std::array<uint8_t, 512> buffer;
        for (int length; (length = vyx_socket_recvfrom(device.get(), buffer, client, 0)) > 0; ++count) {
            EXPECT_EQ(to_hex(ByteView(buffer.data(), static_cast<size_t>(length))),
                      to_hex(hex("01 07 01 01 00000002  08 00")));
        }
        return count;
    };
    const auto ask = [&] { return _vyxc_conn_service_get_dev_encrypt_type(dialled); };

    EXPECT_EQ(ask(), -1);
    EXPECT_EQ(ask(), -1);
    EXPECT_EQ(probes(), 1);
    vyx_clock_shift(200);
    EXPECT_EQ(ask(), -1);
    EXPECT_EQ(probes(), 1);

    const Bytes answer = hex("01 07 01 02 00000002  20 01");  // encrypt_type 1
    ASSERT_EQ(vyx_socket_sendto(device.get(), answer, client, 1000), static_cast<int>(answer.size()));
    ASSERT_TRUE(eventually([&] { return ask() == 1; }));
    probes();  // those that the wait sent
    vyx_clock_shift(9'000);
    EXPECT_EQ(ask(), 1);
    EXPECT_EQ(probes(), 0);
    vyx_clock_shift(1'000);
    EXPECT_EQ(ask(), -1);
    EXPECT_EQ(probes(), 1);

    // A clock that went back before the answer and the last probe starts the interval again, without
    // a probe.
    vyx_clock_shift(-15'000);
    EXPECT_EQ(ask(), -1);
    EXPECT_EQ(probes(), 0);
    vyx_clock_shift(200);
    EXPECT_EQ(ask(), -1);
    EXPECT_EQ(probes(), 1);
}

TEST_F(ConnService, AStopFreesTheEncryptTypeProbesAndAStoppedServiceMakesNone) {
    // A cycle first, so that what a start makes for the life of the process is made.
    _vyxc_conn_service_stop();
    ASSERT_EQ(_vyxc_conn_service_start(0), 0);
    _vyxc_conn_service_stop();
    // Reliable UDP lets go of the trans port's sockets on its collector's passes.
    const auto closed = [] { return UDT::socketCount() == 0; };
    ASSERT_TRUE(eventually(closed));
    const MemoryUsage level = vyx_mem_usage();
    ASSERT_EQ(_vyxc_conn_service_start(0), 0);
    for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        EXPECT_EQ(_vyxc_conn_service_get_dev_encrypt_type(address(host, 8000)), -1);
    }
    _vyxc_conn_service_stop();
    // A connection's set-up may still ask once the service has stopped.
    EXPECT_EQ(_vyxc_conn_service_get_dev_encrypt_type(address("127.0.0.4", 8000)), -1);
    ASSERT_TRUE(eventually(closed));
    MemoryUsage now;
    EXPECT_TRUE(eventually([&] { return (now = vyx_mem_usage()) == level; }))
        << "blocks " << level.blocks << " -> " << now.blocks << ", bytes " << level.bytes << " -> "
        << now.bytes;
}

TEST_F(ConnService, ShortAndForeignDatagramsAreDropped) {
    const FakeServer stranger;
    const vyx_sock_addr_t trans =
        address("127.0.0.1", static_cast<uint16_t>(_vyxc_conn_service_trans_port()));
    stranger.send(hex("01 03 01 02 0000"), trans);                 // 7 bytes
    stranger.send(hex("01 03 01 02 00000005 0102030405"), trans);  // no message
    stranger.send(hex("01 04 05 03 00000000"), trans);             // a push msg for no connection: answered
    vyx_sock_addr_t from;
    const Bytes answer = stranger.receive(from);
    const auto body = packet_body(kMtsPushMsgResp, answer);
    ASSERT_TRUE(body);
    const auto decoded = unpack<Vyxpmts__Adkp__PushMsgToSDKResp>(*body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(number_of(decoded->resp_code), VYXPMTS__BASE__RESP_CODE__RC_ALLOCATE_SESSION_ERROR);
}

// The traversal connector's datagrams on the trans port: the connect test, which a device answers, and
// hole punching, which the app's side starts.
class TraversalOnTransPort : public ConnService {
protected:
    void SetUp() override {
        ConnService::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(vyx_p2p_connor_init(), 0);
        trans = address("127.0.0.1", static_cast<uint16_t>(_vyxc_conn_service_trans_port()));
    }
    void TearDown() override {
        vyx_p2p_connor_uninit();
        ConnService::TearDown();
    }

    vyx_sock_addr_t trans;
};

TEST_F(TraversalOnTransPort, TheDeviceAnswersAConnectTestForItsOwnIdOnly) {
    // The device's side, as the simulated camera takes it.
    ASSERT_EQ(vyx_p2p_connor_set_own_eid("DEV1"), 0);
    const FakeServer peer;
    // {eid "DEV2", session 0x1233}, then {eid "DEV1", session 0x1234}: only the second is this device's.
    peer.send(hex("01 07 03 01 00000009  0A 04 'DEV2'  10 B324"), trans);
    peer.send(hex("01 07 03 01 00000009  0A 04 'DEV1'  10 B424"), trans);
    vyx_sock_addr_t from;
    EXPECT_EQ(to_hex(peer.receive(from)), to_hex(hex("01 07 03 02 00000009  0A 04 'DEV1'  10 B424")));
    EXPECT_TRUE(same_endpoint(from, trans));
}

struct P2pOutcome {
    std::mutex lock;
    int results = 0;
    int error = 1;
    vyx_sock_addr_t peer{};
    SocketHandle socket = kNoHandle;
};
P2pOutcome g_p2p_outcome;

void record_p2p(int error, const P2pTaskContext&, const vyx_sock_addr_t* peer, SocketHandle socket) {
    std::lock_guard lock(g_p2p_outcome.lock);
    ++g_p2p_outcome.results;
    g_p2p_outcome.error = error;
    if (peer) g_p2p_outcome.peer = *peer;
    g_p2p_outcome.socket = socket;
}

TEST_F(TraversalOnTransPort, HolePunchingGoesOutAndComesBackThroughTheTransPort) {
    {
        std::lock_guard lock(g_p2p_outcome.lock);
        g_p2p_outcome.results = 0;
    }
    TransInfo info;
    ASSERT_EQ(_vyxc_conn_service_get_trans_info(1, "DEV1", info), 0);
    ASSERT_NE(info.udp4, kNoHandle);
    const FakeServer peer;
    constexpr uint32_t kSession = 0x0A0B0C0D;
    ASSERT_EQ(vyx_p2p_connor_add_task(kSession, "DEV1", record_p2p, {}, 0), 0);
    ASSERT_EQ(vyx_p2p_connor_add_task_addr(kSession, "DEV1", info.udp4, local_address(peer.socket)), 0);

    // The app's request, from the trans port; the peer answers it with the same bytes of another type.
    vyx_sock_addr_t from;
    Bytes request = peer.receive(from);
    EXPECT_EQ(to_hex(request),
              to_hex(hex("01090300 0000002C 2710 6001 0A0B0C0D 'DEV1' 00000000 "
                         "00000000 00000000 00000000 00000000 00000000 00000000 01 000000")));
    EXPECT_TRUE(same_endpoint(from, trans));
    ASSERT_EQ(request.size(), 52u);
    request[11] = 0x02;
    peer.send(request, trans);

    ASSERT_TRUE(eventually([] {
        std::lock_guard lock(g_p2p_outcome.lock);
        return g_p2p_outcome.results == 1;
    }));
    std::lock_guard lock(g_p2p_outcome.lock);
    EXPECT_EQ(g_p2p_outcome.error, 0);
    EXPECT_TRUE(same_endpoint(g_p2p_outcome.peer, local_address(peer.socket)));
    EXPECT_EQ(g_p2p_outcome.socket, info.udp4);
}

TEST_F(ConnService, TheTransInfoNamesTheTransPortAndWhatTheRelaysSaw) {
    vyx_sdk_remember_public_addr(address("198.51.100.9", 4444));
    TransInfo info;
    ASSERT_EQ(_vyxc_conn_service_get_trans_info(1, "DEV1", info), 0);
    // No gateway has mapped the port: the kit's manager is not even running here.
    EXPECT_EQ(info.upnp.count, 0u);
    // The local addresses with the trans port come first, then the public ones, most recent first.
    const int port = _vyxc_conn_service_trans_port();
    const auto given = info.candidates.view();
    const auto first_public = std::ranges::find(given, address("198.51.100.9", 4444));
    ASSERT_NE(first_public, given.end());
    for (auto local = given.begin(); local != first_public; ++local) {
        SCOPED_TRACE(platform::host_text(*local));
        EXPECT_EQ(local->port, port);
    }

    ASSERT_NE(info.udp4, kNoHandle);
    vyx_sock_addr_t bound_to;
    ASSERT_EQ(platform::socket_local_address(info.udp4, bound_to), 0);
    EXPECT_EQ(bound_to.port, port);

    _vyxc_conn_service_stop();
    EXPECT_EQ(_vyxc_conn_service_get_trans_info(1, "DEV1", info), VYXC_ERR_NOT_READY);
    EXPECT_EQ(info.udp4, kNoHandle);
    EXPECT_EQ(info.udp6, kNoHandle);
}

TEST_F(ConnService, OpensWithoutThePortMapper) {
    // The kit's manager does not run here, so it refuses the port.
    _vyxc_conn_service_stop();
    const LogCapture log;
    ASSERT_EQ(_vyxc_conn_service_start(0), 0);
    EXPECT_TRUE(log.contains("add trans service port upnp session failed, ret=-1, port=" +
                             std::to_string(_vyxc_conn_service_trans_port())));
}

bool port_free(AddressFamily family, int port) {
    const SocketHandle probe = platform::socket_open(family, SocketType::kDatagram, 0);
    const bool bound =
        platform::socket_bind(probe, {.family = family, .port = static_cast<uint16_t>(port)}) == 0;
    platform::socket_close(probe);
    return bound;
}

TEST_F(ConnService, BothFamiliesOpenOnTheOnePortThatIsOffered) {
    const auto port_of = [](SocketHandle socket) {
        vyx_sock_addr_t bound_to;
        EXPECT_EQ(platform::socket_local_address(socket, bound_to), 0);
        return bound_to.port;
    };
    if (!port_free(AddressFamily::kIpv6, 0)) GTEST_SKIP() << "this host has no IPv6";
    // The system's choice, then that port asked for by number after a stop.
    int port = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            port = _vyxc_conn_service_trans_port();
            _vyxc_conn_service_stop();
            // Reliable UDP lets go of the port's sockets a moment after the stop.
            ASSERT_TRUE(eventually([&] {
                return port_free(AddressFamily::kIpv4, port) && port_free(AddressFamily::kIpv6, port);
            }));
            ASSERT_EQ(_vyxc_conn_service_start(port), 0);
        }
        TransInfo info;
        ASSERT_EQ(_vyxc_conn_service_get_trans_info(1, "DEV1", info), 0);
        ASSERT_NE(info.udp4, kNoHandle);
        ASSERT_NE(info.udp6, kNoHandle);
        EXPECT_EQ(port_of(info.udp4), _vyxc_conn_service_trans_port());
        EXPECT_EQ(port_of(info.udp6), _vyxc_conn_service_trans_port());
        if (round == 1) {
            EXPECT_EQ(_vyxc_conn_service_trans_port(), port);
        }
    }
}

TEST_F(ConnService, APortTakenOnOneFamilyIsRefusedWhenAnotherCanBeDrawn) {
    if (!port_free(AddressFamily::kIpv6, 0)) GTEST_SKIP() << "this host has no IPv6";
    _vyxc_conn_service_stop();
    // Someone else's socket on the IPv4 side of a port that is free over IPv6.
    const SocketHandle holder = platform::socket_open(AddressFamily::kIpv4, SocketType::kDatagram, 0);
    ASSERT_EQ(platform::socket_bind(holder, {.family = AddressFamily::kIpv4}), 0);
    vyx_sock_addr_t held;
    ASSERT_EQ(platform::socket_local_address(holder, held), 0);
    ASSERT_TRUE(port_free(AddressFamily::kIpv6, held.port));

    // A draw: refused, and nothing of it is left open.
    EXPECT_EQ(_vyxc_conn_service_start(held.port, true), VYXC_ERR_CREATE_SOCKET);
    EXPECT_EQ(_vyxc_conn_service_trans_port(), 0);
    EXPECT_TRUE(eventually([&] { return port_free(AddressFamily::kIpv6, held.port); }));
    // The port the application asked for: IPv6 alone, as good as it gets.
    ASSERT_EQ(_vyxc_conn_service_start(held.port), 0);
    TransInfo info;
    ASSERT_EQ(_vyxc_conn_service_get_trans_info(1, "DEV1", info), 0);
    EXPECT_EQ(info.udp4, kNoHandle);
    EXPECT_NE(info.udp6, kNoHandle);
    platform::socket_close(holder);
}

TEST(PublicAddrs, KeepTheEightMostRecent) {
    for (uint16_t port = 1; port <= 9; ++port) vyx_sdk_remember_public_addr(address("10.0.0.1", port));
    vyx_sdk_remember_public_addr(address("10.0.0.1", 7));  // third: moves to the front
    std::array<vyx_sock_addr_t, 64> out;
    const int count = vyx_sdk_get_candidate_addrs(out);
    ASSERT_GE(count, 8);
    const std::span<vyx_sock_addr_t> remembered(out.data() + count - 8, 8);
    const uint16_t expected[] = {7, 9, 8, 6, 5, 4, 3, 2};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(remembered[i].port, expected[i]) << i;
}

}  // namespace
}  // namespace vyx::test
