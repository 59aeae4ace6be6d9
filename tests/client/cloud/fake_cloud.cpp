#include "client/cloud/fake_cloud.h"

#include <algorithm>
#include <stdexcept>

#include "client/cloud/packets.h"
#include "net/loopback.h"
#include "wire/message.h"

namespace vyx::test {
namespace {

enum Server { kDsidx = 0, kDms = 1, kMts = 2, kLan = 3 };
constexpr const char* kHosts[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.1"};
constexpr const char* kNames[] = {"dsidx", "dms", "mts", "lan"};

// Reliable-UDP datagrams of a tagged connection: prefix byte 1 is 9. The kit's framed packets have the
// service type there, which is never 9 for what reaches an mts.
bool tagged(ByteView datagram) {
    return datagram.size() >= 8 && datagram[0] == 0x01 && datagram[1] == 0x09;
}

Bytes bytes_of(const Buffer& buffer) {
    return Bytes(buffer.begin(), buffer.end());
}

template <class M, PacketKind kKind>
Bytes packed(const M& message) {
    Buffer packet;
    if (pack_packet<M, kKind>(message, packet) <= 0) throw std::runtime_error("fake cloud: cannot pack");
    return bytes_of(packet);
}

ByteView key() {
    return as_bytes(std::string_view(kLinkKey));
}

// One frame from a stream, or nothing when the peer went away or was slow.
Bytes read_frame(const vyx_socket_ptr& socket) {
    Bytes frame(kPkgHeaderSize);
    const auto fill = [&](size_t from) {
        for (size_t got = from; got < frame.size();) {
            const int n =
                vyx_socket_recv(socket.get(), ByteSpan(frame.data() + got, frame.size() - got), 5000);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    if (!fill(0)) return {};
    const auto header = vyxtp_read_pkg_header(frame);
    if (!header) return {};
    frame.resize(kPkgHeaderSize + header->body_length);
    return fill(kPkgHeaderSize) ? frame : Bytes();
}

void send_all(const vyx_socket_ptr& socket, ByteView bytes) {
    while (!bytes.empty()) {
        const int sent = vyx_socket_send(socket.get(), bytes, 5000);
        if (sent <= 0) return;
        bytes = bytes.subspan(static_cast<size_t>(sent));
    }
}

// More than a client's first few reads take: whatever the writes coalesce to, its reader is handed the
// start of the frame before the rest has come.
constexpr size_t kOverlongAnswer = 3 * 16'384;

// The packet with a field of a later version behind its message, which a reader skips: field 100,
// length-delimited, of zeros, so that the packet is at least `size` bytes.
Bytes lengthened(Bytes packet, size_t size) {
    if (packet.size() >= size) return packet;
    const size_t filler = size - packet.size();
    packet.insert(packet.end(), {0xA2, 0x06});  // field 100, length-delimited
    for (size_t length = filler;; length >>= 7) {
        packet.push_back(static_cast<uint8_t>(length > 0x7F ? 0x80 | (length & 0x7F) : length));
        if (length <= 0x7F) break;
    }
    packet.insert(packet.end(), filler, 0);
    const uint32_t body = static_cast<uint32_t>(packet.size() - kPkgHeaderSize);
    for (int i = 0; i < 4; ++i)
        packet[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(body >> (24 - 8 * i));
    return packet;
}

Vyxpmts__Base__PublicAddr public_addr(Vyxp__Base__Address& ip, const uint8_t* bytes, size_t length,
                                      uint32_t port) {
    ip = make_message<Vyxp__Base__Address>();
    ip.addr_case = length == 4 ? VYXP__BASE__ADDRESS__ADDR_IPV4 : VYXP__BASE__ADDRESS__ADDR_IPV6;
    (length == 4 ? ip.ipv4 : ip.ipv6) = {length, const_cast<uint8_t*>(bytes)};
    auto addr = make_message<Vyxpmts__Base__PublicAddr>();
    addr.ip = &ip;
    VYX_SET(addr, port, port);
    return addr;
}

constexpr uint8_t kOwnV4[] = {203, 0, 113, 7};
constexpr uint8_t kOwnV6[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
constexpr uint8_t kPeerV4[] = {198, 51, 100, 2};

}  // namespace

Bytes push_session_packet(uint32_t msg_id, const char* eid, bool v6) {
    Vyxp__Base__Address own_ip, peer_ip;
    auto own = v6 ? public_addr(own_ip, kOwnV6, 16, 4321) : public_addr(own_ip, kOwnV4, 4, 4321);
    auto peer = public_addr(peer_ip, kPeerV4, 4, 5000);
    auto push = make_message<Vyxpmts__Adkp__PushSessionNtfy>();
    VYX_SET(push, msg_id, msg_id);
    push.uoid_eid = text_field(eid);
    VYX_SET(push, link_key, key());
    VYX_SET(push, session_id, kRelaySession);
    push.endpoint_addr = &own;
    push.other_endpoint_addr = &peer;
    return packed<Vyxpmts__Adkp__PushSessionNtfy, packet_kind::kPushSessionNtfy>(push);
}

namespace {

Bytes duration_limit_notify() {
    auto notify = make_message<Vyxpmts__Adkp__PushMsgToSDKNtfy>();
    VYX_SET(notify, msg_id, 9u);
    VYX_SET(notify, session_id, kRelaySession);
    return packed<Vyxpmts__Adkp__PushMsgToSDKNtfy, kMtsPushMsgNtfy>(notify);
}

Bytes connect_resp(uint32_t msg_id, Vyxpmts__Base__RespCode code = VYXPMTS__BASE__RESP_CODE__RC_SUCCESS) {
    auto answer = make_message<Vyxpmts__Adkp__ConnectResp>();
    VYX_SET(answer, msg_id, msg_id);
    VYX_SET(answer, resp_code, code);
    return packed<Vyxpmts__Adkp__ConnectResp, packet_kind::kMtsConnectResp>(answer);
}

}  // namespace

FakeCloud::FakeCloud(FakeCloudOptions options, const char* dsidx_host) : options_(options) {
    for (int s = 0; s < 4; ++s) udp_[s] = bound(SocketType::kDatagram, s == kDsidx ? dsidx_host : kHosts[s]);
    for (int s = 0; s < 3; ++s) tcp_[s] = listening(s == kDsidx ? dsidx_host : kHosts[s]);
    if (options_.mts_tcp_unreachable) {
        // Linux holds one connection in the queue of a listener with a backlog of 0, and drops the
        // handshakes of any more.
        tcp_[kMts] = listening(kHosts[kMts], 0);
        for (int i = 0; i < 2; ++i) {
            vyx_socket_ptr filler = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kStream);
            (void)vyx_socket_connect_async(filler.get(), local_address(tcp_[kMts]));
            queue_fillers_.push_back(std::move(filler));
        }
    }
    thread_ = std::thread([this] { run(); });
}

FakeCloud::~FakeCloud() {
    running_ = false;
    thread_.join();
    for (auto& relay : relays_) relay.join();
}

uint16_t FakeCloud::dsidx_udp_port() const {
    return local_address(udp_[kDsidx]).port;
}

uint16_t FakeCloud::dsidx_tcp_port() const {
    return local_address(tcp_[kDsidx]).port;
}

vyx_sock_addr_t FakeCloud::dms_udp() const {
    return local_address(udp_[kDms]);
}

vyx_sock_addr_t FakeCloud::lan_udp() const {
    return local_address(udp_[kLan]);
}

void FakeCloud::send_from_mts(ByteView packet) {
    (void)vyx_socket_sendto(udp_[kMts].get(), packet, mts_client(), 1000);
}

void FakeCloud::push_over_udp(const vyx_sock_addr_t& client, const char* eid) {
    {
        const std::lock_guard lock(lock_);
        mts_client_ = client;
    }
    send_from_mts(push_session_packet(0, eid, options_.public_v6));
}

std::vector<std::string> FakeCloud::seen() const {
    const std::lock_guard lock(lock_);
    std::vector<std::string> names;
    for (const Seen& seen : seen_) names.push_back(seen.what);
    return names;
}

bool FakeCloud::saw(const std::string& what) const {
    return count(what) > 0;
}

int FakeCloud::count(const std::string& what) const {
    const std::lock_guard lock(lock_);
    return static_cast<int>(std::ranges::count(seen_, what, &Seen::what));
}

Bytes FakeCloud::packet(const std::string& what) const {
    const std::lock_guard lock(lock_);
    const auto it = std::ranges::find(seen_, what, &Seen::what);
    return it == seen_.end() ? Bytes() : it->packet;
}

void FakeCloud::release() {
    std::map<int, Held> held;
    {
        const std::lock_guard lock(lock_);
        held.swap(held_);
    }
    for (const auto& [server, answer] : held) {
        (void)vyx_socket_sendto(udp_[server].get(), answer.answer, answer.to, 1000);
    }
}

vyx_sock_addr_t FakeCloud::mts_client() const {
    const std::lock_guard lock(lock_);
    return mts_client_;
}

void FakeCloud::note(std::string what, ByteView packet) {
    const std::lock_guard lock(lock_);
    seen_.push_back({std::move(what), Bytes(packet.begin(), packet.end())});
}

void FakeCloud::run() {
    std::array<uint8_t, 65536> buffer;
    while (running_) {
        for (int s = 0; s < 4; ++s) {
            vyx_sock_addr_t from;
            const int length = vyx_socket_recvfrom(udp_[s].get(), buffer, from, 2);
            if (length > 0) on_udp(s, from, ByteView(buffer.data(), static_cast<size_t>(length)));
        }
        for (int s = 0; s < 3; ++s) {
            if (s == kMts && options_.mts_tcp_unreachable) continue;
            bool readable = false;
            if (vyx_socket_poll(tcp_[s].get(), &readable, nullptr, 0) == 1 && readable) {
                if (vyx_socket_ptr accepted = vyx_socket_accept(tcp_[s].get()))
                    on_tcp(s, std::move(accepted));
            }
        }
    }
}

Bytes FakeCloud::answer_dsidx(ByteView request) {
    const auto body = packet_body(packet_kind::kGetDevDmsReq, request);
    const auto asked = body ? unpack<Vyxpdsidx__Adk__GetDevDmsReq>(*body) : nullptr;
    if (!asked || asked->n_uoid_eid_list != 1 || options_.dsidx_silent) return {};
    auto host = make_message<Vyxp__Base__Address>();
    host.addr_case = VYXP__BASE__ADDRESS__ADDR_HOSTNAME;
    host.hostname = text_field(kHosts[kDms]);
    auto addr = make_message<Vyxpdms__Base__AddrInfo>();
    addr.addr = &host;
    VYX_SET(addr, udp_port, uint32_t{local_address(udp_[kDms]).port});
    VYX_SET(addr, tcp_port, uint32_t{local_address(tcp_[kDms]).port});
    auto entry = make_message<Vyxpdms__Base__EntryAddr>();
    entry.poid_eid = text_field("DMS1");
    entry.addr = &addr;
    Vyxpdms__Base__EntryAddr* entries[] = {&entry};
    auto info = make_message<Vyxpdsidx__Base__DevDmsInfo>();
    info.uoid_eid = asked->uoid_eid_list[0];
    if (options_.dsidx_knows) {
        info.n_dms_list = 1;
        info.dms_list = entries;
    }
    Vyxpdsidx__Base__DevDmsInfo* infos[] = {&info};
    auto answer = make_message<Vyxpdsidx__Adk__GetDevDmsResp>();
    VYX_SET(answer, msg_id, asked->msg_id);
    answer.n_dms_list = 1;
    answer.dms_list = infos;
    return packed<Vyxpdsidx__Adk__GetDevDmsResp, packet_kind::kGetDevDmsResp>(answer);
}

Bytes FakeCloud::answer_dms(ByteView request) {
    const auto body = packet_body(packet_kind::kConnectDevReq, request);
    const auto asked = body ? unpack<Vyxpdms__Adk__ConnectDevReq>(*body) : nullptr;
    if (!asked || !asked->uoid_eid) return {};
    auto host = make_message<Vyxp__Base__Address>();
    host.addr_case = VYXP__BASE__ADDRESS__ADDR_HOSTNAME;
    host.hostname = text_field(kHosts[kMts]);
    auto addr = make_message<Vyxpmts__Base__AddrInfo>();
    addr.addr = &host;
    VYX_SET(addr, udp_port, uint32_t{local_address(udp_[kMts]).port});
    VYX_SET(addr, tcp_port, uint32_t{local_address(tcp_[kMts]).port});
    Vyxpmts__Base__AddrInfo* addrs[] = {&addr};
    auto group = make_message<Vyxpmts__Base__EntryAddr>();
    group.poid_eid = text_field("MTS1");
    group.n_addr = 1;
    group.addr = addrs;
    Vyxpmts__Base__EntryAddr* groups[] = {&group};

    auto lan_host = make_message<Vyxp__Base__Address>();
    lan_host.addr_case = VYXP__BASE__ADDRESS__ADDR_HOSTNAME;
    lan_host.hostname = text_field(options_.lan_host);
    auto intranet = make_message<Vyxpdms__Base__DevIntranetAddr>();
    intranet.addr = &lan_host;
    VYX_SET(intranet, port, uint32_t{local_address(udp_[kLan]).port});
    const std::vector<Vyxpdms__Base__DevIntranetAddr*> intranets(static_cast<size_t>(options_.lan_names),
                                                                 &intranet);

    auto answer = make_message<Vyxpdms__Adk__ConnectDevResp>();
    VYX_SET(answer, msg_id, asked->msg_id);
    answer.uoid_eid = asked->uoid_eid;
    VYX_SET(answer, link_key, key());
    answer.n_rmts_list = 1;
    answer.rmts_list = groups;
    VYX_SET(answer, edk_conn_protocol, static_cast<Vyxpdms__Base__ConnProtocol>(options_.dms_protocol));
    if (options_.lan) {
        answer.n_intranet_addr_list = intranets.size();
        answer.intranet_addr_list = const_cast<Vyxpdms__Base__DevIntranetAddr**>(intranets.data());
    }
    VYX_SET(answer, encryption_type, options_.encryption_type);
    return packed<Vyxpdms__Adk__ConnectDevResp, packet_kind::kConnectDevResp>(answer);
}

void FakeCloud::on_udp(int server, const vyx_sock_addr_t& from, ByteView datagram) {
    const auto reply = [&](ByteView packet) {
        if (packet.empty()) return;
        if (options_.held && (server == kDms || server == kLan)) {
            const std::lock_guard lock(lock_);
            held_[server] = {from, Bytes(packet.begin(), packet.end())};
            return;
        }
        (void)vyx_socket_sendto(udp_[server].get(), packet, from, 1000);
    };
    if (server == kMts && tagged(datagram)) {
        // The relay: the device's datagrams go back to the client, the client's to the device.
        const bool from_device = from == options_.device;
        if (!from_device) note("relay udp", {});
        (void)vyx_socket_sendto(udp_[kMts].get(), datagram, from_device ? mts_client() : options_.device,
                                1000);
        return;
    }
    if (options_.udp_silent && server != kLan) return;
    const auto header = vyxtp_read_pkg_header(datagram);
    if (!header) return;
    switch (server) {
        case kDsidx:
            note("dsidx udp", datagram);
            return reply(answer_dsidx(datagram));
        case kDms:
            note("dms udp", datagram);
            if (!options_.dms_silent) reply(answer_dms(datagram));
            return;
        case kLan: {
            const auto body = packet_body(packet_kind::kSearchDevReq, datagram);
            const auto asked = body ? unpack<VyxVyxtpAppSearchDeviceRequest>(*body) : nullptr;
            if (!asked) return;
            note(asked->eid ? "lan search" : "lan probe", datagram);
            auto answer = make_message<VyxVyxtpAppSearchDeviceResponse>();
            answer.eid = asked->eid;
            VYX_SET(answer, trans_port, uint32_t{options_.device.port});
            VYX_SET(answer, encrypt_type, options_.encryption_type);
            return reply(packed<VyxVyxtpAppSearchDeviceResponse, packet_kind::kSearchDevResp>(answer));
        }
        default:
            break;
    }
    {
        const std::lock_guard lock(lock_);
        mts_client_ = from;
    }
    if (header->type == 1) {
        note("mts udp public", datagram);
        if (options_.mts_public_silent) return;
        const auto body = packet_body(packet_kind::kGetPublicAddrReq, datagram);
        const auto asked = body ? unpack<Vyxpmts__Adkp__GetPublicAddrReq>(*body) : nullptr;
        if (!asked) return;
        Vyxp__Base__Address ip;
        auto own = public_addr(ip, kOwnV4, 4, 4321);
        auto answer = make_message<Vyxpmts__Adkp__GetPublicAddrResp>();
        VYX_SET(answer, msg_id, asked->msg_id);
        answer.addr = &own;
        return reply(packed<Vyxpmts__Adkp__GetPublicAddrResp, packet_kind::kGetPublicAddrResp>(answer));
    }
    if (header->type == 3) return note("mts udp push resp", datagram);
    if (header->type == 5) return note("mts udp push msg resp", datagram);
    if (header->type != 2) return;
    const auto body = packet_body(packet_kind::kMtsConnectReq, datagram);
    const auto asked = body ? unpack<Vyxpmts__Adkp__ConnectReq>(*body) : nullptr;
    if (!asked || !asked->uoid_eid) return;
    note("mts udp connect", datagram);
    if (options_.mts_refuses)
        return reply(connect_resp(asked->msg_id, VYXPMTS__BASE__RESP_CODE__RC_ALLOCATE_SESSION_ERROR));
    reply(connect_resp(asked->msg_id));
    if (options_.mts_pushes &&
        std::ranges::equal(ByteView(asked->link_key.data, asked->link_key.len), key())) {
        reply(push_session_packet(asked->msg_id, asked->uoid_eid, options_.public_v6));
    }
}

void FakeCloud::on_tcp(int server, vyx_socket_ptr socket) {
    if (server == kMts) {
        relays_.emplace_back([this, socket = std::move(socket)]() mutable { relay_tcp(std::move(socket)); });
        return;
    }
    // One request, one answer; the client closes.
    const Bytes request = read_frame(socket);
    note(std::string(kNames[server]) + " tcp", request);
    const Bytes answer = server == kDsidx      ? answer_dsidx(request)
                         : options_.dms_silent ? Bytes()
                                               : answer_dms(request);
    // Longer than one read takes: the client must wait for the whole frame.
    if (!answer.empty()) send_all(socket, lengthened(answer, kOverlongAnswer));
    open_.push_back(std::move(socket));
}

void FakeCloud::relay_tcp(vyx_socket_ptr client) {
    const Bytes request = read_frame(client);
    const auto body = packet_body(packet_kind::kMtsConnectReq, request);
    const auto asked = body ? unpack<Vyxpmts__Adkp__ConnectReq>(*body) : nullptr;
    if (!asked || !asked->uoid_eid) return;
    note("mts tcp connect", request);
    send_all(client, connect_resp(asked->msg_id));
    if (options_.mts_tcp_hangs_up) return note("mts tcp hung up", {});
    if (options_.mts_tcp_notify_behind_push) {
        Bytes both = push_session_packet(asked->msg_id, asked->uoid_eid, options_.public_v6);
        const Bytes notify = duration_limit_notify();
        both.insert(both.end(), notify.begin(), notify.end());
        send_all(client, both);
        // The client's answers, among the trunks it sends for the device, until it closes.
        for (Bytes frame; !(frame = read_frame(client)).empty();) {
            if (packet_body(packet_kind::kPushSessionResp, frame)) note("mts tcp push resp", frame);
            const auto answer = unpack_packet<Vyxpmts__Adkp__PushMsgToSDKResp, kMtsPushMsgResp>(frame);
            if (answer && answer->session_id == kRelaySession &&
                answer->resp_code == VYXPMTS__BASE__RESP_CODE__RC_SUCCESS) {
                note("mts tcp push msg resp", frame);
            }
        }
        return;
    }
    if (!options_.mts_pushes) {
        // Open, and silent, until the client closes.
        std::array<uint8_t, 64> ignored;
        while (running_) {
            bool readable = false;
            if (vyx_socket_poll(client.get(), &readable, nullptr, 50) < 0) return;
            if (readable && vyx_socket_recv(client.get(), ignored, 0) <= 0) return;
        }
        return;
    }
    send_all(client, push_session_packet(asked->msg_id, asked->uoid_eid, options_.public_v6));
    if (const Bytes answer = read_frame(client); packet_body(packet_kind::kPushSessionResp, answer)) {
        note("mts tcp push resp", answer);
    }
    vyx_socket_ptr device = vyx_socket_open_sys(options_.device.family, SocketType::kStream);
    if (vyx_socket_connect(device.get(), options_.device) != 0) return;
    // Both ways, until either side closes.
    std::array<uint8_t, 16384> buffer;
    while (running_) {
        bool progress = false;
        for (auto [in, out] :
             {std::pair{client.get(), device.get()}, std::pair{device.get(), client.get()}}) {
            bool readable = false;
            if (vyx_socket_poll(in, &readable, nullptr, 2) != 1 || !readable) continue;
            const int n = vyx_socket_recv(in, buffer, 0);
            if (n <= 0) return;
            if (vyx_socket_send(out, ByteView(buffer.data(), static_cast<size_t>(n)), 5000) != n) return;
            progress = true;
        }
        (void)progress;
    }
}

}  // namespace vyx::test
