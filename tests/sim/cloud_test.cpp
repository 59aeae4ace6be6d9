// The simulated cloud against packets written out by hand, on real sockets, and a camera reached through
// its relays by a bare session of the library's connecting side.
#include "sim/cloud/cloud.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "eid/eid.h"
#include "kernel/clock.h"
#include "net/resolver.h"
#include "sim/camera.h"
#include "sim/cloud/packets.h"
#include "support/network.h"
#include "support/udt_collected.h"
#include "udt/api.h"
#include "vyxtp/session/harness.h"
#include "wire/packet.h"

namespace vyx::sim {
namespace {

using test::big_endian;
using test::Bytes;
using test::Endpoint;
using test::hex;
using test::join;
using test::number;
using test::text;
using test::to_hex;

// [version 1][service][type][method][BE32 length][body]
Bytes framed(uint8_t service, uint8_t type, uint8_t method, const Bytes& body) {
    // The length counts the body alone, without the 8 header bytes: a 2-byte body gives 00 00 00
    // 02 and a packet of 10 bytes. Requests here use method 1 and answers method 2, which is why
    // the tests often compare only the first four bytes.
    return join({{1, service, type, method}, big_endian(body.size(), 4), body});
}

// Drops the 8 header bytes that framed() puts in front, so the packet must hold at least those.
// The length field is not compared with what is left.
Bytes body_of(const Bytes& packet) {
    return {packet.begin() + 8, packet.end()};
}

// The host must be an address in text form. A failed parse marks the test as failed but does not
// stop it, because EXPECT_EQ is not fatal.
vyx_sock_addr_t address_of(const std::string& host, uint16_t port) {
    vyx_sock_addr_t address;
    EXPECT_EQ(vyx_resol_parse_ip(address, host, port), 0);
    return address;
}

// The sender is kept beside the bytes because some tests can tell two answers apart only by where
// they came from. The bytes are empty when nothing arrived in time.
struct Datagram {
    Bytes bytes;
    vyx_sock_addr_t from;
};

// A datagram socket on loopback that plays a client, or a device's port. It stays unconnected, so
// it takes datagrams from any sender, which the forger and relay tests depend on.
struct UdpClient {
    UdpClient() {
        EXPECT_EQ(test::hold_network(), 0);
        socket = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kDatagram);
        EXPECT_EQ(vyx_socket_bind(socket.get(), address_of("127.0.0.1", 0)), 0);
        // The bind asked for port 0, so the system chose the port. Reading it back is what lets
        // tests compare this port with the one that a relay or the gate reports.
        EXPECT_EQ(vyx_socket_getsockname(socket.get(), address), 0);
    }

    void send(const std::string& host, uint16_t port, const Bytes& packet) {
        EXPECT_EQ(vyx_socket_sendto(socket.get(), packet, address_of(host, port), 0),
                  static_cast<int>(packet.size()));
    }

    // Returns one datagram per call, in the order in which the socket queued them. It tries with
    // short waits; if the wait as a whole gives up, the test is marked as failed and the result
    // has no bytes.
    Datagram receive() {
        Bytes buffer(65535);
        Datagram got;
        EXPECT_TRUE(test::eventually([&] {
            const int received = vyx_socket_recvfrom(socket.get(), buffer, got.from, 10);
            // An empty datagram counts as nothing received, so the wait goes on. The buffer of
            // 65535 bytes is no smaller than a UDP datagram can be, so none is cut short.
            if (received > 0) got.bytes.assign(buffer.begin(), buffer.begin() + received);
            return received > 0;
        }));
        return got;
    }

    vyx_socket_ptr socket;
    vyx_sock_addr_t address;
};

// The constructor expects the connection to succeed, even to a server that the cloud has set to be
// down. Such a server must therefore accept first and hang up afterwards, which closed() then
// sees.
struct TcpClient {
    TcpClient(const std::string& host, uint16_t port) {
        socket = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kStream);
        EXPECT_EQ(vyx_socket_connect(socket.get(), address_of(host, port)), 0);
    }

    void send(const Bytes& bytes) {
        EXPECT_EQ(vyx_socket_send(socket.get(), bytes, 1000), static_cast<int>(bytes.size()));
    }

    // Exactly `count` bytes, and no more: what follows stays in the socket.
    Bytes read(size_t count) {
        // Each receive asks for no more than is still missing: for a count of 5000, at most 4096
        // bytes and then the remaining 904. If the peer sends too little, the test is marked as
        // failed and the short result is returned.
        Bytes out;
        EXPECT_TRUE(test::eventually([&] {
            uint8_t chunk[4096];
            const int received = vyx_socket_recv(
                socket.get(), ByteSpan(chunk, std::min(sizeof chunk, count - out.size())), 10);
            if (received > 0) out.insert(out.end(), chunk, chunk + received);
            return out.size() == count;
        }));
        return out;
    }

    // Reads the header first, because its last four bytes say how much follows: 01 04 02 02 00 00
    // 00 07 means 7 more bytes. The result includes the header, so it can be compared with
    // framed(), and the next frame stays unread.
    Bytes read_frame() {
        const Bytes header = read(8);
        return join({header, read(read_big_endian(ByteView(header).subspan(4)))});
    }

    // Closed by the peer: readable, and nothing (more) to read.
    bool closed() {
        // Each try throws away up to 65536 bytes, so data sent before the hang-up does not hide
        // it, but it is lost to later reads. A readable stream socket that yields 0 has reached
        // its end; an error counts as closed too.
        return test::eventually([&] {
            bool readable = false;
            Bytes drained(65536);
            vyx_socket_poll(socket.get(), &readable, nullptr, 10);
            return readable && vyx_socket_recv(socket.get(), drained, 0) <= 0;
        });
    }

    vyx_socket_ptr socket;
};

// The 65 is the region, and it decides which servers know the device: the tests ask the index and
// management servers of region 65 for it, and an index server of region 66 has no servers to name.
const std::string kNorthEid = eid_encode(100, 65, 4242);
const std::string kLoneEid = eid_encode(100, 0, 77);  // without region

// Starts with two devices of region 65: a camera that has joined, and one that is registered but
// offline. The offline one lets tests tell "known but not reachable" from "never heard of".
struct CloudTest : testing::Test {
    CloudTest() {
        camera.join(cloud);
        offline_device.info.eid = eid_encode(100, 65, 99);
        offline_device.region = 65;
        cloud.add_device(offline_device);
        cloud.set_online(offline_device.info.eid, false);
    }

    // Returns the next datagram on the shared client socket without looking at its sender. It fits
    // only where a request has a single answer; a datagram left unread by an earlier step would be
    // taken for this one.
    Bytes ask_udp(const ServerAddress& server, const Bytes& packet) {
        client.send(server.host, server.udp_port, packet);
        return client.receive().bytes;
    }

    // Declared before the camera, so it is destroyed after it: the camera never outlives the cloud
    // that it joined.
    Cloud cloud;
    Camera camera{{.device = {.info = {.eid = kNorthEid}}, .paced = false}};
    CloudDevice offline_device;
    UdpClient client;
};

TEST_F(CloudTest, DirectoryAnswersAPostWithItsRegionsServers) {
    const Bytes body = framed(1, 1, 1, join({number(1, 513), text(2, "de")}));
    const std::string head =
        "POST /get_dsidx HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    TcpClient http(cloud.kvr_hosts()[1], cloud.kvr_port());
    http.send(join({Bytes(head.begin(), head.end()), body}));
    // Waits for the server to hang up, throwing its answer away. The checks of what the cloud
    // recorded follow without a wait of their own, so the request must be on record by then.
    ASSERT_TRUE(http.closed());
    EXPECT_EQ(cloud.packets(ServerKind::kKvr), std::vector<Bytes>{body});
    EXPECT_THAT(cloud.received(),
                testing::Contains(testing::EndsWith("GetDsidxReq msg_id=513 country_code=de")));
}

TEST_F(CloudTest, DirectoryAnswerListsEveryRegionAndItsOwnServers) {
    const Bytes body = framed(1, 1, 1, number(1, 7));
    const std::string head =
        "POST /get_dsidx HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // The second directory host belongs to region 66, which is why the answer below names "south".
    // The request carries only a message id, so no country code takes part in this.
    TcpClient http(cloud.kvr_hosts()[1], cloud.kvr_port());
    http.send(join({Bytes(head.begin(), head.end()), body}));
    std::string answer;
    // The first wait ends only when the blank line and more than 8 bytes behind it are there. The
    // second wait relies on this: it finds the body without checking and reads the length from
    // bytes 4 to 7 of it.
    ASSERT_TRUE(test::eventually([&] {
        uint8_t chunk[4096];
        const int received = vyx_socket_recv(http.socket.get(), chunk, 10);
        if (received > 0) answer.append(reinterpret_cast<char*>(chunk), received);
        return answer.find("\r\n\r\n") != std::string::npos &&
               answer.size() > answer.find("\r\n\r\n") + 4 + 8;
    }));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(test::eventually([&] {
        uint8_t chunk[4096];
        const int received = vyx_socket_recv(http.socket.get(), chunk, 10);
        if (received > 0) answer.append(reinterpret_cast<char*>(chunk), received);
        const ByteView now = as_bytes(answer).subspan(answer.find("\r\n\r\n") + 4);
        // The body must be exactly as long as its header says. Surplus bytes would keep this false
        // until the wait gives up, so they fail the test just as missing ones do.
        return now.size() == 8 + read_big_endian(now.subspan(4, 4));
    }));
    const ByteView whole = as_bytes(answer).subspan(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(to_hex(whole.first(4)), to_hex(hex("01 01 01 02")));
    const auto directory = unpack<Vyxpkvr__Adk__GetDsidxResp>(whole.subspan(8));
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->msg_id, 7u);
    EXPECT_EQ(directory->region_code, 66u);
    EXPECT_STREQ(directory->region_name, "south");
    // Both regions are listed, 65 first, although a server of region 66 is answering. The index
    // servers below, in contrast, are those of the answering region alone.
    ASSERT_EQ(directory->n_all_kvr, 2u);
    EXPECT_EQ(directory->all_kvr[0]->region_code, 65u);
    EXPECT_EQ(directory->all_kvr[0]->kvr_list[0]->port, cloud.kvr_port());
    const auto indexes = cloud.servers(ServerKind::kDsidx, 66);
    // The region's three index servers are split over two lists: the first two go into the first
    // list and the third, indexes[2], is the only one in the second.
    ASSERT_EQ(directory->n_dsidx_list_1st, 2u);
    ASSERT_EQ(directory->n_dsidx_list_2nd, 1u);
    EXPECT_STREQ(directory->dsidx_list_2nd[0]->poid_eid, indexes[2].eid.c_str());
    EXPECT_EQ(directory->dsidx_list_2nd[0]->addr->udp_port, indexes[2].udp_port);
    EXPECT_EQ(directory->dsidx_list_2nd[0]->addr->tcp_port, indexes[2].tcp_port);
    // The address is four raw bytes in network order: 7F 00 0B 0B is 127.0.11.11.
    EXPECT_EQ(to_hex(view_of(directory->dsidx_list_1st[0]->addr->addr->ipv4)), to_hex(hex("7F 00 0B 0B")));
    ASSERT_EQ(directory->n_all_ets, 2u);
    EXPECT_EQ(directory->all_ets[1]->addr->port, cloud.servers(ServerKind::kEts, 66)[1].tcp_port);
}

TEST_F(CloudTest, IndexSaysWhichDmsManageADeviceOfItsRegion) {
    const auto north = cloud.servers(ServerKind::kDsidx, 65);
    const Bytes answer = ask_udp(north[2], framed(3, 1, 1, join({number(1, 0x1234), text(2, kNorthEid)})));
    EXPECT_EQ(to_hex(ByteView(answer).first(4)), to_hex(hex("01 03 01 02")));
    const auto found = unpack<Vyxpdsidx__Adk__GetDevDmsResp>(body_of(answer));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->n_dms_list, 1u);
    const auto dms = cloud.servers(ServerKind::kDms, 65);
    ASSERT_EQ(found->dms_list[0]->n_dms_list, dms.size());
    EXPECT_STREQ(found->dms_list[0]->dms_list[1]->poid_eid, dms[1].eid.c_str());
    EXPECT_EQ(found->dms_list[0]->dms_list[1]->addr->udp_port, dms[1].udp_port);
    EXPECT_EQ(found->dms_list[0]->dms_list[1]->addr->tcp_port, dms[1].tcp_port);

    // Elsewhere, or offline: the device's entry without servers.
    for (const auto& [server, eid] : {std::pair(cloud.servers(ServerKind::kDsidx, 66)[0], kNorthEid),
                                      std::pair(north[0], offline_device.info.eid)}) {
        // Two different reasons must give the same answer: a server of region 66 asked about a
        // device of region 65, and the right region asked about an offline device. Field 2 is 0 in
        // both, so only the missing servers show that the device cannot be reached.
        SCOPED_TRACE(server.host + " " + eid);
        const Bytes empty = ask_udp(server, framed(3, 1, 1, join({number(1, 5), text(2, eid)})));
        EXPECT_EQ(to_hex(empty),
                  to_hex(framed(3, 1, 2, join({number(1, 5), number(2, 0), test::bytes(3, text(1, eid))}))));
    }
}

TEST_F(CloudTest, IndexListsTheOnlineDevicesOverTcp) {
    const auto server = cloud.servers(ServerKind::kDsidx, 65)[0];
    TcpClient tcp(server.host, server.tcp_port);
    const std::string unknown = eid_encode(100, 65, 5);
    // The four ids are an online device, an unknown one, an offline one and the first again. The
    // answer names the online device once: the unknown and the offline one are left out without an
    // error, and the repeat adds nothing.
    tcp.send(framed(3, 2, 1,
                    join({number(1, 3), text(2, kNorthEid), text(2, unknown),
                          text(2, offline_device.info.eid), text(2, kNorthEid)})));
    EXPECT_EQ(to_hex(tcp.read_frame()),
              to_hex(framed(3, 2, 2, join({number(1, 3), number(2, 0), text(3, kNorthEid)}))));
}

TEST_F(CloudTest, ManagementHandsOutALinkKeyTheRelaysAndTheLan) {
    const auto dms = cloud.servers(ServerKind::kDms, 65)[0];
    const Bytes answer = ask_udp(
        dms, framed(2, 32, 1, join({number(1, 0x10001), text(2, kNorthEid), number(3, 7), number(4, 1)})));
    EXPECT_EQ(to_hex(ByteView(answer).first(4)), to_hex(hex("01 02 20 02")));
    const auto offer = unpack<Vyxpdms__Adk__ConnectDevResp>(body_of(answer));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->msg_id, 0x10001u);
    EXPECT_EQ(number_of(offer->resp_code), 0);
    EXPECT_STREQ(offer->uoid_eid, kNorthEid.c_str());
    // The client passes these 32 bytes on to a relay in its connect request, and the relay's push
    // then carries the same key.
    EXPECT_EQ(offer->link_key.len, 32u);
    EXPECT_EQ(number_of(offer->edk_conn_protocol), 3);
    EXPECT_TRUE(offer->has_encryption_type);
    const auto relays = cloud.servers(ServerKind::kMts, 65);
    ASSERT_EQ(offer->n_rmts_list, relays.size());
    EXPECT_STREQ(offer->rmts_list[0]->poid_eid, relays[0].eid.c_str());
    EXPECT_EQ(offer->rmts_list[0]->addr[0]->udp_port, relays[0].udp_port);
    EXPECT_EQ(offer->rmts_list[0]->addr[0]->tcp_port, relays[0].tcp_port);
    ASSERT_EQ(offer->n_intranet_addr_list, 1u);
    // The LAN entry has the port of the camera's search service, not its transport port. A client
    // learns the latter from the search answer.
    EXPECT_EQ(offer->intranet_addr_list[0]->port, camera.lan_search()->port);

    // Changes the answers from here on, so it has to come after the offer that is expected to
    // contain a LAN address.
    cloud.offer_lan(false);
    const Bytes refused =
        ask_udp(dms, framed(2, 32, 1, join({number(1, 2), text(2, offline_device.info.eid)})));
    // A refusal carries the message id, code 11 and the device id, and nothing else: comparing the
    // whole packet proves that no key and no relay is given away for an offline device.
    EXPECT_EQ(
        to_hex(refused),
        to_hex(framed(2, 32, 2, join({number(1, 2), number(2, 11), text(3, offline_device.info.eid)}))));
    const auto without_lan = unpack<Vyxpdms__Adk__ConnectDevResp>(
        body_of(ask_udp(dms, framed(2, 32, 1, join({number(1, 3), text(2, kNorthEid)})))));
    ASSERT_TRUE(without_lan);
    EXPECT_EQ(without_lan->n_intranet_addr_list, 0u);
}

TEST_F(CloudTest, ForgedAnswersComeFirstFromTheForger) {
    if (!vyx::test::loopback_senders_are_told_apart())
        GTEST_SKIP() << "this platform reports every loopback sender as 127.0.0.1";

    cloud.forge_answers(true);
    const auto index = cloud.servers(ServerKind::kDsidx, 65)[0];
    client.send(index.host, index.udp_port, framed(3, 1, 1, join({number(1, 0x101), text(2, kNorthEid)})));
    // One request brings two answers to the same socket, so the order of these two calls is the
    // check itself: the forged one must already be queued in front of the real one.
    const Datagram forged = client.receive();
    const Datagram real = client.receive();
    EXPECT_EQ(platform::host_text(forged.from), cloud.forger_host());
    EXPECT_EQ(platform::host_text(real.from), index.host);
    const auto trap = unpack<Vyxpdsidx__Adk__GetDevDmsResp>(body_of(forged.bytes));
    ASSERT_TRUE(trap);
    // The forged answer repeats the message id of the request, so matching ids does not tell it
    // from the real one; only the sender's address does.
    EXPECT_EQ(trap->msg_id, 0x101u);

    const auto dms = cloud.servers(ServerKind::kDms, 65)[1];
    // This request brings three datagrams: the forger's answer, the server's, and a search answer
    // from the forger (service 7, method 2) to a search that nobody sent. They have to be read in
    // this order.
    client.send(dms.host, dms.udp_port, framed(2, 32, 1, join({number(1, 0x20001), text(2, kNorthEid)})));
    EXPECT_EQ(platform::host_text(client.receive().from), cloud.forger_host());
    EXPECT_EQ(platform::host_text(client.receive().from), dms.host);
    const Datagram search = client.receive();  // a LAN path that leads nowhere
    EXPECT_EQ(platform::host_text(search.from), cloud.forger_host());
    EXPECT_EQ(to_hex(ByteView(search.bytes).first(4)), to_hex(hex("01 07 01 02")));
}

TEST_F(CloudTest, CameraAnswersTheSearchOverUdpAndTcp) {
    const vyx_sock_addr_t lan = *camera.lan_search();
    const Bytes request = framed(7, 1, 1, join({number(1, 0), text(2, kNorthEid)}));
    client.send("127.0.0.1", lan.port, request);
    const auto answer =
        unpack_packet<VyxVyxtpAppSearchDeviceResponse, kSearchDevResp>(client.receive().bytes);
    ASSERT_TRUE(answer);
    EXPECT_STREQ(answer->eid, kNorthEid.c_str());
    // The search answer comes from one port and names another: the search port is where the
    // request went, and this is where sessions are opened.
    EXPECT_EQ(answer->trans_port, camera.address().port);
    EXPECT_EQ(answer->encrypt_type, 0u);

    TcpClient tcp("127.0.0.1", lan.port);
    tcp.send(framed(7, 1, 1, number(1, 0)));  // no eid: a probe
    EXPECT_EQ(to_hex(ByteView(tcp.read_frame()).first(4)), to_hex(hex("01 07 01 02")));
    // Only the presence of both lines is required; their order and other lines in the log do not
    // matter.
    EXPECT_THAT(camera.received(),
                testing::IsSupersetOf({"search udp eid=" + kNorthEid, std::string("search tcp eid=(none)")}));
}

TEST_F(CloudTest, InfoServerDescribesDevicesAndTakesStatistics) {
    const auto ets = cloud.servers(ServerKind::kEts, 65)[1];
    TcpClient tcp(ets.host, ets.tcp_port);
    // The first id belongs to no device and is skipped without an error, so the answer describes
    // the camera alone. The whole packet is compared, which fixes each field's number and value.
    tcp.send(framed(5, 1, 1, join({number(1, 4), text(2, eid_encode(100, 65, 3)), text(2, kNorthEid)})));
    EXPECT_EQ(to_hex(tcp.read_frame()),
              to_hex(framed(
                  5, 1, 2,
                  join({number(1, 4),
                        test::bytes(2, join({text(1, kNorthEid), text(2, "porch"), number(3, 1), number(4, 2),
                                             number(5, 1), number(6, 2), text(8, "simulated")}))}))));

    const Bytes statistics = join({number(1, 3), text(4, "viewer")});
    // Makes the server answer statistics with code 1 instead of 0. The report is expected on
    // record all the same, byte for byte as it was nested in the request, so the code has no
    // influence on what is kept.
    cloud.answer_statistics_with(1);
    tcp.send(framed(5, 2, 1, join({number(1, 1), test::bytes(2, statistics)})));
    EXPECT_EQ(to_hex(tcp.read_frame()), to_hex(framed(5, 2, 2, join({number(1, 1), number(2, 1)}))));
    EXPECT_EQ(cloud.statistics(), std::vector<Bytes>{statistics});
}

TEST_F(CloudTest, SilentServersReadAndDownServersHangUp) {
    cloud.set_mode(ServerKind::kEts, Mode::kDown);
    const auto ets = cloud.servers(ServerKind::kEts, 65)[0];
    TcpClient refused(ets.host, ets.tcp_port);
    EXPECT_TRUE(refused.closed());

    // This form sets one server, by region and position, where the call above set each server of a
    // kind. Server 0 of the region keeps its normal mode, and the TCP check at the end depends on
    // that.
    cloud.set_mode(ServerKind::kDsidx, 65, 1, Mode::kSilent);
    const auto quiet = cloud.servers(ServerKind::kDsidx, 65)[1];
    client.send(quiet.host, quiet.udp_port, framed(3, 2, 1, join({number(1, 8), text(2, kNorthEid)})));
    // A silent server sends nothing to wait for, so its log is the only sign that it read the
    // request. The log is polled because a datagram is handled some time after it was sent.
    EXPECT_TRUE(test::eventually([&] {
        return std::ranges::count(cloud.received(), "dsidx " + quiet.host +
                                                        " udp GetDevStatusReq msg_id=8 eids=1 (silent)") == 1;
    }));

    cloud.block_udp(true);  // TCP still answers
    TcpClient tcp(cloud.servers(ServerKind::kDsidx, 65)[0].host,
                  cloud.servers(ServerKind::kDsidx, 65)[0].tcp_port);
    tcp.send(framed(3, 2, 1, join({number(1, 9), text(2, kNorthEid)})));
    EXPECT_EQ(to_hex(ByteView(tcp.read_frame()).first(4)), to_hex(hex("01 03 02 02")));
}

// ---- Through the relays ----

struct RelayTest : testing::TestWithParam<int> {
    RelayTest() { camera.join(cloud); }

    // A link key for the camera, from its dms.
    Bytes link_key() {
        // Uses a socket of its own, so the answer cannot mix with relay traffic on the socket of
        // the test. An empty key comes back, and the test is marked as failed, when the answer
        // cannot be unpacked.
        UdpClient dms;
        const auto server = cloud.servers(ServerKind::kDms, 65)[0];
        dms.send(server.host, server.udp_port, framed(2, 32, 1, join({number(1, 1), text(2, kNorthEid)})));
        const auto offer = unpack<Vyxpdms__Adk__ConnectDevResp>(body_of(dms.receive().bytes));
        EXPECT_TRUE(offer);
        return offer ? Bytes(offer->link_key.data, offer->link_key.data + offer->link_key.len) : Bytes{};
    }

    Bytes connect_request(const Bytes& key) {
        return framed(4, 2, 1,
                      join({number(1, 0x30001), text(2, kNorthEid), test::bytes(3, key), number(4, 2)}));
    }

    // The viewer moves forward only inside this call: each try gives it one pass and then checks
    // the condition. After the first nonzero result there are no more passes, so the value that
    // ended the session stays in result for the failure message.
    [[nodiscard]] bool run_until(const std::function<bool()>& condition) {
        return test::eventually([&] {
            if (result == 0) result = viewer.pass();
            return condition();
        });
    }

    // Needs a viewer already created on a connected socket. A fatal assertion in here leaves only
    // this helper; the test that called it carries on with its next line.
    void log_in_and_watch() {
        ASSERT_EQ(vyx_vyxtp_send_set_max_trunk_size(viewer.ctx()), 0);
        ASSERT_EQ(vyx_vyxtp_connect(viewer.ctx(), kDefaultUser, kDefaultPassword, 5), 0);
        ASSERT_TRUE(run_until([&] { return viewer.state() == SessionState::kConnected; })) << result;
        EXPECT_EQ(viewer.events.at(1), "device " + kNorthEid + " porch 1 2 1 2 simulated");
        ASSERT_GT(vyx_vyxtp_open_stream(viewer.ctx(), kServiceLive, {}), 0);
        ASSERT_TRUE(run_until([&] { return viewer.messages.size() >= 3; }));  // the metadata and two frames
    }

    Cloud cloud;
    Camera camera{{.device = {.encrypt_type = GetParam(), .info = {.eid = kNorthEid}}, .paced = false}};
    Endpoint viewer;
    int result = 0;
};

// The value goes both into the camera's device and into the viewer's configuration, so the two
// ends always agree on it. Each relay test runs once for either kind.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, RelayTest, testing::Values(kEncryptNone, kEncryptRsaAes));

TEST_P(RelayTest, UdpRelayCarriesTheTaggedDatagramsToTheCamera) {
    if (!vyx::test::loopback_senders_are_told_apart())
        GTEST_SKIP() << "this platform reports every loopback sender as 127.0.0.1";

    const Bytes key = link_key();
    const auto mts = cloud.servers(ServerKind::kMts, 65)[1];
    UdpClient trans;
    trans.send(mts.host, mts.udp_port, framed(4, 1, 1, number(1, 0x30001)));
    const Bytes own = join({{0x7F, 0, 0, 1}});
    EXPECT_EQ(
        to_hex(trans.receive().bytes),
        to_hex(framed(4, 1, 2,
                      join({number(1, 0x30001), test::bytes(2, join({test::bytes(1, test::bytes(2, own)),
                                                                     number(2, trans.address.port)}))}))));
    trans.send(mts.host, mts.udp_port, connect_request(key));
    EXPECT_EQ(to_hex(trans.receive().bytes),
              to_hex(framed(4, 2, 2, join({number(1, 0x30001), number(2, 0)}))));
    const auto push = unpack_packet<Vyxpmts__Adkp__PushSessionNtfy, kPushSessionNtfy>(trans.receive().bytes);
    ASSERT_TRUE(push);
    EXPECT_STREQ(push->uoid_eid, kNorthEid.c_str());
    EXPECT_EQ(to_hex(view_of(push->link_key)), to_hex(key));
    // The push tells the client both ends of the session: its own address as the relay sees it,
    // and the camera's.
    EXPECT_EQ(push->endpoint_addr->port, trans.address.port);
    EXPECT_EQ(push->other_endpoint_addr->port, camera.address().port);
    trans.send(mts.host, mts.udp_port,
               framed(4, 3, 2, join({number(1, push->msg_id), number(2, 0), number(3, push->session_id)})));
    EXPECT_EQ(cloud.relayed(), std::vector<std::string>{"udp " + std::to_string(push->session_id)});

    // The kit's way: a reliable-UDP socket on the same port, tagged with the session.
    vyx_socket_ptr relayed = vyx_socket_open(kDriverUdt, AddressFamily::kIpv4, SocketType::kStream,
                                             vyx_sys_socket_fd(trans.socket.get()));
    ASSERT_TRUE(relayed);
    // The relay knows the client by its port, so the reliable-UDP socket is opened over the
    // descriptor of trans instead of a port of its own. A result of 0 here does not yet mean
    // connected; the wait below does that.
    ASSERT_EQ(UDT::connectWithTag(static_cast<VYX_UDT::UDTSOCKET>(relayed->handle),
                                  address_of(mts.host, mts.udp_port), push->session_id),
              0);
    ASSERT_TRUE(test::eventually([&] { return vyx_socket_wait_connect(relayed.get(), 10) == 1; }));
    viewer.create(relayed.get(), Endpoint::config(GetParam()));
    log_in_and_watch();
    trans.socket->handle = kNoHandle;  // closed with the reliable-UDP socket, which was bound onto it
}

TEST_P(RelayTest, UdpRelayTellsTheClientOfItsDurationLimit) {
    const Bytes key = link_key();
    const auto mts = cloud.servers(ServerKind::kMts, 65)[0];
    UdpClient trans;
    trans.send(mts.host, mts.udp_port, connect_request(key));
    trans.receive();  // ConnectResp
    const auto push = unpack_packet<Vyxpmts__Adkp__PushSessionNtfy, kPushSessionNtfy>(trans.receive().bytes);
    ASSERT_TRUE(push);
    // Set while the push is still unanswered. After the answer goes out, the very next datagram is
    // taken as the notice, so nothing else may reach this socket in between.
    cloud.limit_relay(1);
    trans.send(mts.host, mts.udp_port,
               framed(4, 3, 2, join({number(1, push->msg_id), number(2, 0), number(3, push->session_id)})));
    const auto notify =
        unpack_packet<Vyxpmts__Adkp__PushMsgToSDKNtfy, kMtsPushMsgNtfy>(trans.receive().bytes);
    ASSERT_TRUE(notify);
    EXPECT_EQ(notify->session_id, push->session_id);
    EXPECT_EQ(number_of(notify->msg_code), 1);
}

TEST_P(RelayTest, TcpRelayPassesTheFramesAndEndsAtTheDurationLimit) {
    const Bytes key = link_key();
    const auto mts = cloud.servers(ServerKind::kMts, 65)[0];
    TcpClient tcp(mts.host, mts.tcp_port);
    tcp.send(connect_request(key));
    EXPECT_EQ(to_hex(tcp.read_frame()), to_hex(framed(4, 2, 2, join({number(1, 0x30001), number(2, 0)}))));
    const auto push = unpack_packet<Vyxpmts__Adkp__PushSessionNtfy, kPushSessionNtfy>(tcp.read_frame());
    ASSERT_TRUE(push);
    EXPECT_EQ(to_hex(view_of(push->link_key)), to_hex(key));
    // The camera's first trunk came with the push, behind it; it is still in the socket for the session.
    tcp.send(framed(4, 3, 2, join({number(1, push->msg_id), number(2, 0), number(3, push->session_id)})));
    vyx_socket_set_nodelay(tcp.socket.get());
    viewer.create(tcp.socket.get(), Endpoint::config(GetParam()));
    // Comes after the session is created and before it connects, because frames on a relayed TCP
    // connection belong to a relay session. The UDP test needs no such call: there the tag on the
    // socket carries the session id.
    vyx_vyxtp_set_relay_framing(viewer.ctx(), push->session_id, mts.host);
    log_in_and_watch();
    EXPECT_EQ(cloud.relayed(), std::vector<std::string>{"tcp " + std::to_string(push->session_id)});

    cloud.limit_relay(1);
    // The limit is set with the stream already running, so the viewer must pick the relay's notice
    // out of the live traffic. It can do so only while passes are made, hence run_until and not a
    // plain wait.
    ASSERT_TRUE(run_until([&] { return viewer.over_duration; }));
    // The viewer has to acknowledge the notice, exactly once and with code 0. The line is matched
    // by a part and its end because the log also holds details that vary from run to run.
    EXPECT_TRUE(test::eventually([&] {
        return std::ranges::count_if(cloud.received(), [](const std::string& line) {
                   return line.find("tcp PushMsgToSDKResp") != std::string::npos &&
                          line.ends_with("resp_code=0");
               }) == 1;
    }));
    EXPECT_TRUE(tcp.closed());
}

// ---- Through the gate, as a device of another process ----

Bytes lines(std::string_view text) {
    // Copies the characters as they are and adds no line end, so each caller writes its own
    // newline.
    return {text.begin(), text.end()};
}

// The words of a line of the link, which come sorted by name.
std::map<std::string, std::string> words_of(const std::string& line) {
    std::map<std::string, std::string> words;
    std::istringstream in(line);
    std::string word;
    in >> word;
    words[""] = word;
    while (in >> word) {
        // Splits at the first equals sign, so a value may contain further ones. A word without one
        // is dropped, and a repeated name keeps its last value. Escapes such as %20 stay as they
        // are.
        const size_t equals = word.find('=');
        if (equals != std::string::npos) words[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return words;
}

struct GateTest : testing::Test {
    // The members are initialised in the order of their declaration, which has to stay cloud,
    // gate, link: the gate's address comes from the running cloud, and the link connects to that
    // address.
    GateTest() : gate(*cloud.gate()), link(platform::host_text(gate), gate.port) {}

    std::string read_line() {
        std::string line;
        // Reads one byte at a time so that nothing behind the newline is taken from the link. If
        // no byte comes, the unfinished line is returned; a complete one keeps its newline, which
        // words_of() skips as white space.
        while (!line.ends_with('\n')) {
            const Bytes byte = link.read(1);
            if (byte.empty()) return line;
            line += static_cast<char>(byte[0]);
        }
        return line;
    }

    // The next line that is not the gate's ask for the probe.
    std::map<std::string, std::string> read_words(const std::string& verb) {
        for (int lines = 0; lines < 100; ++lines) {
            auto words = words_of(read_line());
            // Lines with another verb are dropped for good, so words must be read in the order in
            // which the gate sends them. The prefix is the probe's header: service 4, type 41,
            // method 1, length 8. The request to open a leg has type 40 and gets through.
            if (words[""] == verb && !words["data"].starts_with("0104410100000008")) return words;
        }
        ADD_FAILURE() << "no line " << verb;
        return {};
    }

    void join_as_device(uint16_t port) {
        // The link is a text protocol with one command per line, so the space in the name is sent
        // as %20. The token is 8 bytes in hex, which the gate's probe carries back.
        link.send(lines("join eid=" + kNorthEid + " name=far%20porch region=65 encrypt=0 protocol=3 port=" +
                        std::to_string(port) + " token=0011223344556677 legs=1\n"));
    }

    // The dms's answer for the device: its link key, once the device is known.
    std::optional<Bytes> link_key() {
        UdpClient dms;
        const auto server = cloud.servers(ServerKind::kDms, 65)[0];
        std::optional<Bytes> key;
        // The join travels over the link while this request goes straight to the server, so the
        // first answers may be refusals. Each try sends one request and reads one answer, which
        // keeps the two in step.
        EXPECT_TRUE(test::eventually([&] {
            dms.send(server.host, server.udp_port,
                     framed(2, 32, 1, join({number(1, 1), text(2, kNorthEid)})));
            const auto offer = unpack<Vyxpdms__Adk__ConnectDevResp>(body_of(dms.receive().bytes));
            if (offer && number_of(offer->resp_code) == 0)
                key = Bytes(offer->link_key.data, offer->link_key.data + offer->link_key.len);
            return key.has_value();
        }));
        return key;
    }

    Cloud cloud{{.gate = true}};
    vyx_sock_addr_t gate;
    TcpClient link;
};

TEST_F(GateTest, DeviceJoinsOverItsLinkLearnsWhereItsPortIsSeenAndLeaves) {
    UdpClient port;
    join_as_device(port.address.port);
    // The gate asks for a datagram with the token from the device's port, and says where it came from.
    const auto ask = words_of(read_line());
    EXPECT_EQ(ask.at(""), "send");
    // A header for 8 bytes of body, 01 04 41 01 00 00 00 08, followed by the token from the join
    // line.
    EXPECT_EQ(ask.at("data"), "01044101000000080011223344556677");
    // Has to leave from the port named in the join, because the gate reports the source address of
    // this datagram.
    port.send(ask.at("host"), static_cast<uint16_t>(std::stoi(ask.at("port"))), hex(ask.at("data")));
    const auto seen = read_words("seen");
    EXPECT_EQ(seen.at("host"), "127.0.0.1");
    EXPECT_EQ(seen.at("port"), std::to_string(port.address.port));

    ASSERT_TRUE(link_key());
    const auto ets = cloud.servers(ServerKind::kEts, 65)[0];
    TcpClient info(ets.host, ets.tcp_port);
    info.send(framed(5, 1, 1, join({number(1, 9), text(2, kNorthEid)})));
    const auto described = unpack<Vyxpets__Adk__QueryDevInfoRes>(body_of(info.read_frame()));
    ASSERT_TRUE(described);
    ASSERT_EQ(described->n_dev_info, 1u);
    // The name was sent as far%20porch, so this shows that the escape was undone on the way in.
    EXPECT_STREQ(described->dev_info[0]->dev_name, "far porch");

    // Gone with its leave, as with its link.
    link.send(lines("leave\n"));
    UdpClient dms;
    const auto server = cloud.servers(ServerKind::kDms, 65)[0];
    EXPECT_TRUE(test::eventually([&] {
        dms.send(server.host, server.udp_port, framed(2, 32, 1, join({number(1, 2), text(2, kNorthEid)})));
        const auto offer = unpack<Vyxpdms__Adk__ConnectDevResp>(body_of(dms.receive().bytes));
        // After leaving, the device gets code 11, the same as a registered device that is offline.
        // The request is repeated because the leave is handled on the link, independently of this
        // socket.
        return offer && number_of(offer->resp_code) == 11;
    }));
}

TEST_F(GateTest, RelayHoldsTheClientsDatagramsUntilTheDeviceOpensItsLeg) {
    // The port that the device registers is not where its NAT shows it: the relay must learn that.
    UdpClient registered;
    // Plays the address that the NAT shows. It appears in no message to the gate, so the relay can
    // learn it only from the datagram that opens the leg.
    UdpClient device;
    join_as_device(registered.address.port);
    const auto key = link_key();
    ASSERT_TRUE(key);
    const auto mts = cloud.servers(ServerKind::kMts, 65)[0];
    UdpClient client;
    client.send(
        mts.host, mts.udp_port,
        framed(4, 2, 1, join({number(1, 0x30001), text(2, kNorthEid), test::bytes(3, *key), number(4, 2)})));
    client.receive();  // ConnectResp
    const auto push = unpack_packet<Vyxpmts__Adkp__PushSessionNtfy, kPushSessionNtfy>(client.receive().bytes);
    ASSERT_TRUE(push);
    // The relay asks the device to open the leg: a datagram with the session id to the session's port.
    const auto ask = read_words("send");
    EXPECT_EQ(ask.at("host"), mts.host);
    // The header announces 4 bytes, and they are the session id in big-endian order: this is how
    // the relay matches the datagram that comes back to its session.
    EXPECT_EQ(ask.at("data"),
              to_hex(join({hex("01 04 40 01 00 00 00 04"), big_endian(push->session_id, 4)})));

    // A tagged reliable-UDP datagram waits for the leg; one from the device's port opens it, goes no
    // further, and what the device sends on it then reaches the client.
    const Bytes tagged =
        join({hex("01 09 02 FF 00 00 00 00"), big_endian(push->session_id, 4), hex("AA BB")});
    // Sent before the leg is open, so the relay has no address to pass it to yet. The session id
    // stands at bytes 8 to 11, behind the 8 fixed bytes.
    client.send(mts.host, mts.udp_port, tagged);
    device.send(ask.at("host"), static_cast<uint16_t>(std::stoi(ask.at("port"))), hex(ask.at("data")));
    // The first datagram that the device gets is the one held back, unchanged and with its tag.
    // Its sender is the address to answer to.
    const Datagram held = device.receive();
    EXPECT_EQ(to_hex(held.bytes), to_hex(tagged));
    const Bytes answer = hex("01 00 02 FF 00 00 00 00 00 00 00 01 CC");
    device.send(platform::host_text(held.from), held.from.port, answer);
    // The client's next datagram is the device's answer, byte for byte. Had the relay passed on
    // the datagram that opened the leg, it would have arrived here first.
    EXPECT_EQ(to_hex(client.receive().bytes), to_hex(answer));
}

// The device's end of the link: a camera that joins a Cloud standing for this one, and is reached over the
// TCP relay, which it dials when the gate asks.
TEST(GateLinkTest, CameraJoinedThroughTheGateIsReachedOverTheTcpRelay) {
    Cloud cloud{{.gate = true}};
    // Built from the address of the first cloud's gate, so the camera joins this one while the
    // client talks only to the first. What the two share is the link through the gate.
    Cloud far(*cloud.gate());
    Camera camera{{.device = {.info = {.eid = kNorthEid}}, .paced = false}};
    camera.join(far);
    UdpClient dms;
    const auto server = cloud.servers(ServerKind::kDms, 65)[0];
    Bytes key;
    // The camera becomes known to the first cloud only once its join has crossed the link, so the
    // request is repeated until an answer has code 0 and brings a key.
    ASSERT_TRUE(test::eventually([&] {
        dms.send(server.host, server.udp_port, framed(2, 32, 1, join({number(1, 1), text(2, kNorthEid)})));
        const auto offer = unpack<Vyxpdms__Adk__ConnectDevResp>(body_of(dms.receive().bytes));
        if (offer && number_of(offer->resp_code) == 0)
            key.assign(offer->link_key.data, offer->link_key.data + offer->link_key.len);
        return !key.empty();
    }));
    const auto mts = cloud.servers(ServerKind::kMts, 65)[1];
    TcpClient tcp(mts.host, mts.tcp_port);
    tcp.send(
        framed(4, 2, 1, join({number(1, 0x30001), text(2, kNorthEid), test::bytes(3, key), number(4, 2)})));
    tcp.read_frame();  // ConnectResp
    const auto push = unpack_packet<Vyxpmts__Adkp__PushSessionNtfy, kPushSessionNtfy>(tcp.read_frame());
    ASSERT_TRUE(push);
    tcp.send(framed(4, 3, 2, join({number(1, push->msg_id), number(2, 0), number(3, push->session_id)})));
    vyx_socket_set_nodelay(tcp.socket.get());
    Endpoint viewer;
    // The camera is declared without an encryption type, so the viewer is set to none to match it.
    viewer.create(tcp.socket.get(), Endpoint::config(kEncryptNone));
    vyx_vyxtp_set_relay_framing(viewer.ctx(), push->session_id, mts.host);
    ASSERT_EQ(vyx_vyxtp_send_set_max_trunk_size(viewer.ctx()), 0);
    ASSERT_EQ(vyx_vyxtp_connect(viewer.ctx(), kDefaultUser, kDefaultPassword, 5), 0);
    int result = 0;
    EXPECT_TRUE(test::eventually([&] {
        if (result == 0) result = viewer.pass();
        return viewer.state() == SessionState::kConnected;
    })) << result;
    // The relay is on record at the first cloud, whose server the client dialled, even though the
    // camera joined the other one.
    EXPECT_EQ(cloud.relayed(), std::vector<std::string>{"tcp " + std::to_string(push->session_id)});
}

}  // namespace
}  // namespace vyx::sim
