// The mts: pairs a client and a device that present the same link key, and carries their bytes.
//
// Over UDP the client's reliable-UDP datagrams carry the session's tag; each session has a port of its
// own towards the device's reliable-UDP listener, so that the device sees one peer per session, and what
// comes back on it goes to the client. A device behind a NAT is asked to open that leg: it sends a
// datagram from its reliable-UDP port to the session's port, and the relay sends to where that came from,
// holding the client's datagrams until then. Over TCP the device dials in when asked, and the two sockets
// then pass each other the relay's frames, 01 09 01 00 [length] [session] [trunk], whole.
#include <random>

#include "kernel/clock.h"
#include "sim/cloud/packets.h"
#include "sim/cloud/server.h"

namespace vyx::sim {
namespace {

// A client presents this file's ADK role and a device the EDK role. Over UDP only an ADK request
// opens a session; over TCP an ADK connection waits and an EDK one joins it.
constexpr int kRoleEdk = VYXPMTS__BASE__AGENT_ROLE__MT_ROLE_EDK;
constexpr int kRoleAdk = VYXPMTS__BASE__AGENT_ROLE__MT_ROLE_ADK;

// A device that was asked to dial in and has sent nothing yet: its client is pushed without waiting more.
constexpr uint64_t kDeviceQuietMs = 1000;
// Between the duration notify and the cut, for the client to answer it.
constexpr uint64_t kCutDelayMs = 1000;
// While a device has not opened its leg: how often it is asked, and how many of the client's datagrams
// wait for it (the client sends its handshake again anyway).
constexpr uint64_t kLegAskMs = 500;
// A full queue drops further datagrams and keeps the earliest ones.
constexpr size_t kHeldDatagrams = 64;

// 01 00 02 FF or 01 09 02 FF: a reliable-UDP datagram, with or without a tag.
bool is_reliable_udp(ByteView datagram) {
    // The 12-byte minimum is what lets forward_from_client read the tag at bytes 8 to 11 without a
    // length check of its own.
    return datagram.size() >= 12 && datagram[0] == 1 && (datagram[1] == 0 || datagram[1] == 9) &&
           datagram[2] == 2 && datagram[3] == 0xFF;
}

// The returned message points at `ip`, and `ip` points into `address`, so the caller must keep
// both alive until the message has been packed.
Vyxpmts__Base__PublicAddr public_addr(const vyx_sock_addr_t& address, Vyxp__Base__Address& ip) {
    ip = address_field(address);
    auto field = make_message<Vyxpmts__Base__PublicAddr>();
    field.ip = &ip;
    VYX_SET(field, port, address.port);
    return field;
}

// `other` is the far peer and `own` the receiver's address as the relay sees it, so the two swap
// places between a push to the client and one to the device. The message borrows the locals, the
// eid and the key, which is why it is packed before this returns.
int pack_push(uint32_t msg_id, const std::string& eid, ByteView key, uint32_t session,
              const vyx_sock_addr_t& other, const vyx_sock_addr_t& own, Buffer& out) {
    Vyxp__Base__Address other_ip;
    Vyxp__Base__Address own_ip;
    auto other_addr = public_addr(other, other_ip);
    auto own_addr = public_addr(own, own_ip);
    auto push = make_message<Vyxpmts__Adkp__PushSessionNtfy>();
    VYX_SET(push, msg_id, msg_id);
    push.uoid_eid = text_field(eid.c_str());
    VYX_SET(push, link_key, key);
    VYX_SET(push, session_id, session);
    push.other_endpoint_addr = &other_addr;
    push.endpoint_addr = &own_addr;
    return pack_packet<Vyxpmts__Adkp__PushSessionNtfy, kPushSessionNtfy>(push, out);
}

int pack_duration_notify(uint32_t msg_id, uint32_t session, Buffer& out) {
    auto notify = make_message<Vyxpmts__Adkp__PushMsgToSDKNtfy>();
    VYX_SET(notify, msg_id, msg_id);
    VYX_SET(notify, session_id, session);
    VYX_SET(notify, msg_code, VYXPMTS__BASE__PUSH_MSG_CODE__PUSH_MSG_CODE_CONN_DURATION_LIMITED);
    return pack_packet<Vyxpmts__Adkp__PushMsgToSDKNtfy, kMtsPushMsgNtfy>(notify, out);
}

// Gives the size in decimal and not the content: a 16-byte key becomes "16 bytes", so the journal
// line does not spell out the key.
std::string hex_length(ByteView key) {
    return std::to_string(key.size()) + " bytes";
}

// Work arrives through on_datagram, on_stream and tick. The sessions, pairs and waiting clients
// belong to this relay and are used without a lock, while cloud_.lock guards what it shares with
// other servers. That mutex is not recursive, so note, relayed and claim, which take it, must be
// called without it.
class Mts final : public Server {
public:
    Mts(Cloud::State& cloud, const RegionOptions& region, int index, std::string host)
        : Server(cloud, ServerKind::kMts, region, index, std::move(host), true),
          random_(std::random_device{}()) {}

private:
    // What a relayed connection has in common over both transports.
    struct Relayed {
        // The life of a connection runs paired, told, cut. Setting `cut` only stops the
        // forwarding; tick does the actual teardown, so handlers may set it while they still hold
        // references.
        uint32_t id = 0;
        uint64_t paired_ms = 0;
        bool told = false;  // of the duration limit
        uint64_t told_ms = 0;
        bool cut = false;
    };

    // Found by key when a client repeats its ConnectReq, and by id when a datagram or a leg event
    // arrives. It owns the leg's socket, which must leave the loop before the session is erased.
    struct UdpSession : Relayed {
        std::string eid;
        Bytes key;
        uint32_t msg_id = 0;
        // Both the target of everything sent to the client and a filter: tagged datagrams from
        // elsewhere are dropped.
        vyx_sock_addr_t client;
        vyx_sock_addr_t device;
        vyx_socket_ptr leg;
        vyx_sock_addr_t leg_address;
        // Set by the client's PushSessionResp. From then on a repeated ConnectReq no longer moves
        // `client` or restarts the duration, and tick begins to apply the limit.
        bool acknowledged = false;
        // For a device that opens the leg itself: how to ask it, and what waits until it has.
        std::function<void(const vyx_sock_addr_t& to, const Bytes& datagram)> ask_device;
        // False only while a device with ask_device has yet to open the leg; `device` is not a
        // usable destination until then.
        bool device_known = true;
        uint64_t asked_ms = 0;
        std::vector<Bytes> held;
    };

    // Borrows two connections owned by connections_. on_closed removes the pair before either is
    // destroyed, so the pointers hold for as long as the pair is listed.
    struct TcpPair : Relayed {
        Connection* client = nullptr;
        Connection* device = nullptr;
        bool client_pushed = false;
        // Starts the wait of kDeviceQuietMs, after which tick pushes the client even if the device
        // has sent nothing.
        uint64_t device_pushed_ms = 0;
        Bytes held;  // the device's frames until its client is pushed
    };

    // ---- UDP ----

    void on_datagram(ByteView packet, const vyx_sock_addr_t& from) override {
        // Session traffic is sorted out first and goes on without a journal entry; the control
        // packets below are each noted.
        if (is_reliable_udp(packet)) return forward_from_client(packet, from);
        if (is_kind(packet, kGetPublicAddrReq)) return answer_public_addr(packet, from);
        if (is_kind(packet, kConnectReq)) return connect_over_udp(packet, from);
        if (is_kind(packet, kPushSessionResp)) return note_push_resp(packet, false);
        if (is_kind(packet, kMtsPushMsgResp)) return note_push_msg_resp(packet, false);
        note(packet, false, "unknown packet");
    }

    // Tells the sender the address its datagram came from, which behind a NAT is the mapped one.
    // The request is journalled before the mode is checked, so a relay that is not serving still
    // records what it ignored.
    void answer_public_addr(ByteView packet, const vyx_sock_addr_t& from) {
        const auto request = unpack_packet<Vyxpmts__Adkp__GetPublicAddrReq, kGetPublicAddrReq>(packet);
        if (!request) return note(packet, false, "GetPublicAddrReq unreadable");
        note(packet, false, "GetPublicAddrReq msg_id=" + std::to_string(request->msg_id));
        if (!serving()) return;
        Vyxp__Base__Address ip;
        auto addr = public_addr(from, ip);
        auto answer = make_message<Vyxpmts__Adkp__GetPublicAddrResp>();
        VYX_SET(answer, msg_id, request->msg_id);
        answer.addr = &addr;
        Buffer out;
        if (pack_packet<Vyxpmts__Adkp__GetPublicAddrResp, kGetPublicAddrResp>(answer, out) > 0) {
            send_datagram(out, from);
        }
    }

    // 0 for a request that may pair; the code to answer with otherwise.
    Unpacked<Vyxpmts__Adkp__ConnectReq> read_connect(ByteView packet, bool tcp,
                                                     Vyxpmts__Base__RespCode& code) {
        // `code` is written only when a request is returned, so callers must test the pointer
        // before they read it.
        auto request = unpack_packet<Vyxpmts__Adkp__ConnectReq, kConnectReq>(packet);
        if (!request) return (note(packet, tcp, "ConnectReq unreadable"), nullptr);
        note(packet, tcp,
             "ConnectReq msg_id=" + std::to_string(request->msg_id) +
                 " eid=" + (request->uoid_eid ? request->uoid_eid : "(none)") +
                 " role=" + std::to_string(number_of(request->role)) +
                 " link_key=" + (request->has_link_key ? hex_length(view_of(request->link_key)) : "(none)") +
                 " app_name=" + (request->app_name ? request->app_name : "(none)"));
        // Refusal is the default. Success needs a key that the cloud handed out and the very eid
        // it was handed out for.
        code = VYXPMTS__BASE__RESP_CODE__RC_EID_VERIFY_ERROR;
        const Bytes key(request->link_key.data, request->link_key.data + request->link_key.len);
        // Taken only after the notes above, since note locks the same mutex and would deadlock
        // under it.
        const std::lock_guard guard(cloud_.lock);
        const auto found = cloud_.link_keys.find(key);
        if (request->uoid_eid && found != cloud_.link_keys.end() && found->second == request->uoid_eid) {
            code = VYXPMTS__BASE__RESP_CODE__RC_SUCCESS;
        }
        return request;
    }

    // Answers each readable request, then creates the session on the first accepted one and pushes
    // it to the client. Until the client acknowledges, each repeat is answered and pushed again
    // with the same session id.
    void connect_over_udp(ByteView packet, const vyx_sock_addr_t& from) {
        Vyxpmts__Base__RespCode code;
        const auto request = read_connect(packet, false, code);
        if (!request || !serving()) return;
        answer_connect(request->msg_id, code, [&](ByteView answer) { send_datagram(answer, from); });
        if (code != VYXPMTS__BASE__RESP_CODE__RC_SUCCESS || number_of(request->role) != kRoleAdk) return;
        const Bytes key(request->link_key.data, request->link_key.data + request->link_key.len);
        // The client resends over a lossy transport, so the key is looked up first; otherwise each
        // repeat would open another leg and session.
        UdpSession* session = udp_session_of(key);
        if (!session) {
            const auto known = cloud_.device(request->uoid_eid);
            // claim comes last so that a key is not taken for a device that is unknown or has no
            // address to relay to.
            if (!known || known->device.address.family == AddressFamily::kNone || !claim(key)) return;
            auto made = std::make_unique<UdpSession>();
            made->id = new_session_id();
            made->eid = request->uoid_eid;
            made->key = key;
            made->device = known->device.address;
            // Port 0 takes a free one, and leg_address receives it. The device must later be told
            // this address, so the bind comes before ask_for_leg.
            made->leg = bind_udp(host_, 0, made->leg_address);
            if (!made->leg) return;
            made->ask_device = known->device.send_from_port;
            // A device that can send from its own port starts as unknown, and the address
            // registered for it is replaced by the one its opening datagram comes from.
            made->device_known = !made->ask_device;
            session = made.get();
            // Captures the id rather than the pointer, so a late event for an erased session finds
            // nothing instead of freed memory.
            loop_.watch(made->leg.get(), [this, id = made->id] { forward_from_device(id); });
            udp_sessions_[made->id] = std::move(made);
            relayed("udp", session->id);
            ask_for_leg(*session);
        }
        // A late duplicate has had its ConnectResp above; going further would move the client's
        // address and restart the duration.
        if (session->acknowledged) return;
        session->client = from;
        session->msg_id = request->msg_id;
        session->paired_ms = vyx_get_tick_ms();
        Buffer push;
        if (pack_push(request->msg_id, session->eid, session->key, session->id, session->device, from, push) >
            0) {
            send_datagram(push, from);
        }
    }

    // Bytes 8 to 11 hold the session id in big-endian order: 00 00 01 02 is session 258. The
    // datagram passes only if that session exists, is not cut and was last bound to this sender,
    // and it then goes on unchanged, tag included.
    void forward_from_client(ByteView datagram, const vyx_sock_addr_t& from) {
        if (datagram[1] != 9) return;  // only a tagged one says whose it is
        const auto found = udp_sessions_.find(static_cast<uint32_t>(read_big_endian(datagram.subspan(8, 4))));
        if (found == udp_sessions_.end() || found->second->cut || !(found->second->client == from)) return;
        UdpSession& session = *found->second;
        if (session.device_known) {
            vyx_socket_sendto(session.leg.get(), datagram, session.device, 0);
            return;
        }
        // Kept in order of arrival until opens_leg sends them on.
        if (session.held.size() < kHeldDatagrams) session.held.emplace_back(datagram.begin(), datagram.end());
        // Repeated asking is driven by the client's traffic and not by tick. After an ask at 10000
        // ms, a datagram at 10200 is only held, while one at 10500 asks again.
        if (vyx_get_tick_ms() - session.asked_ms >= kLegAskMs) ask_for_leg(session);
    }

    // The request carries the id as four big-endian bytes, and opens_leg expects the same four
    // back. The time is stored before the call, so the interval counts from the attempt, whatever
    // comes of it.
    void ask_for_leg(UdpSession& session) {
        if (session.device_known) return;
        session.asked_ms = vyx_get_tick_ms();
        uint8_t id[4];
        write_big_endian(id, session.id);
        session.ask_device(session.leg_address, raw_packet(kRelayLegOpen, id));
    }

    // The device's datagram that opens the leg: it is where the device is, and goes no further.
    bool opens_leg(UdpSession& session, ByteView datagram, const vyx_sock_addr_t& from) {
        const auto body = packet_body(kRelayLegOpen, datagram);
        if (!body) return false;
        // True means consumed, not accepted: a repeated opening, or one with a wrong length or id,
        // changes nothing but is still kept from the client.
        if (session.device_known || body->size() != 4 || read_big_endian(*body) != session.id) return true;
        session.device = from;
        session.device_known = true;
        // The exchange empties the queue as the loop takes it over, so the datagrams are sent
        // once, oldest first.
        for (const Bytes& held : std::exchange(session.held, {}))
            vyx_socket_sendto(session.leg.get(), held, session.device, 0);
        return true;
    }

    // Drains the leg towards the client. It sends from the relay's main UDP socket and not from
    // the leg, so the client keeps hearing from the one address it talks to.
    void forward_from_device(uint32_t id) {
        const auto found = udp_sessions_.find(id);
        if (found == udp_sessions_.end()) return;
        UdpSession& session = *found->second;
        Bytes datagram(65535);
        vyx_sock_addr_t from;
        // At most 64 datagrams per call, so that one busy leg cannot hold up the rest of the loop.
        for (int count = 0; count < 64; ++count) {
            const int received = vyx_socket_recvfrom(session.leg.get(), datagram, from, 0);
            if (received <= 0) return;
            const ByteView got = ByteView(datagram).first(static_cast<size_t>(received));
            // Must come before the filter below, which would drop the opening datagram because the
            // device is not yet known.
            if (session.ask_device && opens_leg(session, got, from)) continue;
            // Unwanted datagrams are read and dropped rather than left in the socket, where they
            // would be delivered late once the block is lifted.
            if (session.cut || !session.device_known || !(from == session.device) || cloud_.udp_blocked)
                continue;
            send_datagram(got, session.client);
        }
    }

    // A linear search, used only for a ConnectReq; traffic goes by id through the map.
    UdpSession* udp_session_of(const Bytes& key) {
        for (auto& [id, session] : udp_sessions_) {
            if (session->key == key) return session.get();
        }
        return nullptr;
    }

    // ---- TCP ----

    bool on_stream(Connection& connection) override {
        // Takes as many whole frames as have arrived and leaves a partial one in connection.in for
        // the next read. Only an oversized header makes it return false, which closes the
        // connection.
        bool too_long = false;
        while (auto frame = take_frame(connection.in, too_long)) {
            if (is_kind(*frame, kRelayedTrunk)) {
                pass_on(connection, *frame);
            } else if (is_kind(*frame, kConnectReq) && !connection.partner && connection.role == 0) {
                // Reached only with no partner and the role still 0. A refused request leaves the
                // role untouched and may be tried again, while a further one after a role was
                // recorded ends up as an unknown packet.
                connect_over_tcp(connection, *frame);
            } else if (is_kind(*frame, kPushSessionResp)) {
                note_push_resp(*frame, true);
            } else if (is_kind(*frame, kMtsPushMsgResp)) {
                note_push_msg_resp(*frame, true);
            } else {
                note(*frame, true, "unknown packet");
            }
        }
        return !too_long;
    }

    // Both sides send the same request. The client's parks its connection and asks the device to
    // dial in; the device's finds that connection by link key and forms the pair.
    void connect_over_tcp(Connection& connection, ByteView packet) {
        Vyxpmts__Base__RespCode code;
        const auto request = read_connect(packet, true, code);
        if (!request || !serving()) return;
        answer_connect(request->msg_id, code,
                       [&](ByteView answer) { send_all(connection.socket.get(), answer); });
        if (code != VYXPMTS__BASE__RESP_CODE__RC_SUCCESS) return;
        // Kept past this call because push_client later needs the client's key and msg_id, when
        // the request itself is gone.
        connection.link_key.assign(request->link_key.data, request->link_key.data + request->link_key.len);
        connection.msg_id = request->msg_id;
        connection.role = number_of(request->role);
        if (connection.role == kRoleAdk) {
            if (!claim(connection.link_key)) return;
            // Registered before the device is asked, so that it finds its client however soon it
            // dials in. A newer client with the same key replaces the older entry.
            waiting_[connection.link_key] = &connection;
            // Held across join_relay, because `known` points into the shared map. The callback
            // must therefore not take cloud_.lock itself.
            const std::lock_guard guard(cloud_.lock);
            const auto known = cloud_.devices.find(request->uoid_eid);
            if (known != cloud_.devices.end() && known->second.device.join_relay) {
                known->second.device.join_relay(tcp_address(), connection.link_key);
            }
            return;
        }
        // A device that comes with no client waiting keeps its connection and its ConnectResp, but
        // gets no session.
        const auto client = waiting_.find(connection.link_key);
        if (connection.role != kRoleEdk || client == waiting_.end()) return;
        TcpPair& pair = pairs_.emplace_back();
        pair.id = new_session_id();
        pair.client = client->second;
        pair.device = &connection;
        pair.device_pushed_ms = vyx_get_tick_ms();
        // Linked both ways: pass_on finds the far socket through it, and on_closed the connection
        // to take down with this one.
        pair.client->partner = &connection;
        connection.partner = pair.client;
        waiting_.erase(client);
        relayed("tcp", pair.id);
        Buffer push;
        // Only the device is pushed here. The client's push waits for the device's first frame, or
        // for tick.
        if (pack_push(connection.msg_id, request->uoid_eid, connection.link_key, pair.id, pair.client->peer,
                      connection.peer, push) < 0 ||
            !send_all(connection.socket.get(), push)) {
            // Marked and not closed here: on_stream is still reading from this connection, and
            // closing would destroy it under that loop.
            pair.cut = true;
        }
    }

    void pass_on(Connection& from, ByteView frame) {
        TcpPair* pair = pair_of(from);
        if (!pair) return note(frame, true, "relayed trunk without a pair");
        // The device's first trunk frame triggers the client's push and travels with it.
        // push_client sets client_pushed, so later frames take the direct path below; the client's
        // own frames take it from the start.
        if (&from == pair->device && !pair->client_pushed) {
            pair->held.insert(pair->held.end(), frame.begin(), frame.end());
            return push_client(*pair);
        }
        if (!pair->cut && !send_all(from.partner->socket.get(), frame)) pair->cut = true;
    }

    // The client learns of its session with the device's first bytes right behind, in one write, as they
    // would follow each other on any busy relay.
    void push_client(TcpPair& pair) {
        // Set before the write, so the push is tried once even if it fails. The duration also
        // counts from here and not from the device's arrival.
        pair.client_pushed = true;
        pair.paired_ms = vyx_get_tick_ms();
        Buffer push;
        std::string eid;
        {
            // Scoped so that the lock is released before the socket write below. A key no longer
            // listed leaves the eid empty.
            const std::lock_guard guard(cloud_.lock);
            const auto found = cloud_.link_keys.find(pair.client->link_key);
            if (found != cloud_.link_keys.end()) eid = found->second;
        }
        if (pack_push(pair.client->msg_id, eid, pair.client->link_key, pair.id, pair.device->peer,
                      pair.client->peer, push) < 0 ||
            !push.append(pair.held) || !send_all(pair.client->socket.get(), push)) {
            pair.cut = true;
        }
        pair.held.clear();
    }

    // Null for a connection that is still waiting or was never paired.
    TcpPair* pair_of(const Connection& connection) {
        for (TcpPair& pair : pairs_) {
            if (pair.client == &connection || pair.device == &connection) return &pair;
        }
        return nullptr;
    }

    // Runs while the connection still exists and removes each pointer to it. Clients are erased by
    // pointer and not by key, so a newer client waiting with the same key keeps its entry.
    void on_closed(Connection& connection) override {
        std::erase_if(waiting_, [&](const auto& entry) { return entry.second == &connection; });
        Connection* partner = std::exchange(connection.partner, nullptr);
        pairs_.remove_if(
            [&](const TcpPair& pair) { return pair.client == &connection || pair.device == &connection; });
        if (partner) {
            // Unlinked on both sides before the close, which calls on_closed again for the
            // partner; with its pointer null the recursion ends there.
            partner->partner = nullptr;
            close(*partner);
        }
    }

    // ---- Both ----

    template <class Send>
    void answer_connect(uint32_t msg_id, Vyxpmts__Base__RespCode code, Send send) {
        // Shared by both transports, which differ only in `send`; it is called once, or not at all
        // when packing fails.
        auto answer = make_message<Vyxpmts__Adkp__ConnectResp>();
        VYX_SET(answer, msg_id, msg_id);
        VYX_SET(answer, resp_code, code);
        Buffer out;
        if (pack_packet<Vyxpmts__Adkp__ConnectResp, kConnectResp>(answer, out) > 0) send(out);
    }

    void note_push_resp(ByteView packet, bool tcp) {
        const auto answer = unpack_packet<Vyxpmts__Adkp__PushSessionResp, kPushSessionResp>(packet);
        if (!answer) return note(packet, tcp, "PushSessionResp unreadable");
        note(packet, tcp,
             "PushSessionResp msg_id=" + std::to_string(answer->msg_id) +
                 " resp_code=" + std::to_string(number_of(answer->resp_code)) +
                 " session_id=" + std::to_string(answer->session_id));
        // Acknowledgement matters over UDP alone, where it ends the repeated pushes. Over TCP the
        // answer is only journalled.
        const auto found = udp_sessions_.find(answer->session_id);
        if (!tcp && found != udp_sessions_.end()) found->second->acknowledged = true;
    }

    // Only for the journal: the cut follows by time, whether or not the client answers the notify.
    void note_push_msg_resp(ByteView packet, bool tcp) {
        const auto answer = unpack_packet<Vyxpmts__Adkp__PushMsgToSDKResp, kMtsPushMsgResp>(packet);
        if (!answer) return note(packet, tcp, "PushMsgToSDKResp unreadable");
        note(packet, tcp,
             "PushMsgToSDKResp msg_id=" + std::to_string(answer->msg_id) +
                 " session_id=" + std::to_string(answer->session_id) +
                 " resp_code=" + std::to_string(number_of(answer->resp_code)));
    }

    // Sends duration notifies, pushes the clients of quiet devices and tears down whatever has
    // been cut, whichever handler marked it.
    void tick() override {
        const uint64_t now = vyx_get_tick_ms();
        const uint64_t limit = cloud_.relay_limit_ms;
        for (auto it = udp_sessions_.begin(); it != udp_sessions_.end();) {
            UdpSession& session = *it->second;
            // due must be called on each tick after the notify as well, since it is also what sets
            // `cut`.
            if (session.acknowledged && due(session, now, limit)) {
                Buffer notify;
                if (pack_duration_notify(++notices_, session.id, notify) > 0)
                    send_datagram(notify, session.client);
            }
            if (session.cut) {
                // The loop must let go of the socket before the erase destroys it along with the
                // session.
                loop_.forget(session.leg.get());
                it = udp_sessions_.erase(it);
            } else {
                ++it;
            }
        }
        for (TcpPair& pair : pairs_) {
            if (!pair.client_pushed && !pair.cut && now - pair.device_pushed_ms >= kDeviceQuietMs)
                push_client(pair);
            if (pair.client_pushed && due(pair, now, limit)) {
                Buffer notify;
                if (pack_duration_notify(++notices_, pair.id, notify) < 0 ||
                    !send_all(pair.client->socket.get(), notify)) {
                    pair.cut = true;
                }
            }
        }
        // A pass of its own, because closing removes entries from pairs_, which the loop above is
        // still walking.
        for (auto it = pairs_.begin(); it != pairs_.end();) {
            if (!it->cut) {
                ++it;
                continue;
            }
            Connection* client = it->client;
            ++it;            // closing the client takes its pair away
            close(*client);  // and the device with it
        }
    }

    // Whether the duration notify is due now; marks the connection to be cut once it has had its time.
    static bool due(Relayed& relayed, uint64_t now, uint64_t limit) {
        // With a limit of 60000 and pairing at 1000, the call at 61000 returns true once; a call
        // at 62000 or later sets `cut`. Once told, a connection is cut even if the limit is
        // changed meanwhile, and a limit of 0 means none.
        if (relayed.told) {
            if (now - relayed.told_ms >= kCutDelayMs) relayed.cut = true;
            return false;
        }
        if (limit == 0 || now - relayed.paired_ms < limit) return false;
        relayed.told = true;
        relayed.told_ms = now;
        return true;
    }

    // emplace leaves an existing entry alone, so the first relay to claim a key keeps it. Asking
    // again from that relay succeeds, which a reconnecting client needs; another relay gets false.
    bool claim(const Bytes& key) {
        const std::lock_guard guard(cloud_.lock);
        const auto [claimer, added] = cloud_.claimed.emplace(key, this);
        return added || claimer->second == this;
    }

    // Draws again on 0 or on the id of a live UDP session, since a clash there would send one
    // client's datagrams to another's device.
    uint32_t new_session_id() {
        uint32_t id = 0;
        while (id == 0 || udp_sessions_.contains(id)) id = static_cast<uint32_t>(random_());
        return id;
    }

    // Adds an entry such as "udp 258" to the cloud's list.
    void relayed(const char* transport, uint32_t id) {
        const std::lock_guard guard(cloud_.lock);
        cloud_.relayed.push_back(std::string(transport) + " " + std::to_string(id));
    }

    std::mt19937 random_;
    // Sessions sit behind pointers, so a UdpSession* stays valid while others are added or erased.
    std::map<uint32_t, std::unique_ptr<UdpSession>> udp_sessions_;
    // A list, because references to a pair must survive the adding and removing of others.
    std::list<TcpPair> pairs_;
    std::map<Bytes, Connection*> waiting_;  // clients over TCP, by link key, until their device dials in
    // Numbers the duration notifies of both transports in one sequence, as their msg_id.
    uint32_t notices_ = 0;
};

}  // namespace

std::unique_ptr<Server> make_mts(Cloud::State& cloud, const RegionOptions& region, int index,
                                 std::string host) {
    return std::make_unique<Mts>(cloud, region, index, std::move(host));
}

}  // namespace vyx::sim
