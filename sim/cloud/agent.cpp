/*
 * Runs a device's search answers and relay dials on one loop, where both kinds of stream share a
 * list and a frame reader. A call from the cloud to join a relay is only queued; the loop's tick
 * dials it, sends the connect request and waits for the relay to push a session, upon which the
 * socket passes to the device. Registration comes last in construction and is undone first in
 * destruction, because the cloud holds callbacks into the agent.
 */
#include "sim/cloud/agent.h"

#include <stdexcept>

#include "eid/eid.h"
#include "net/upnp.h"
#include "sim/cloud/packets.h"
#include "sim/cloud/server.h"
#include "sim/lan.h"

namespace vyx::sim {
namespace {

constexpr int kPortTries = 32;

}  // namespace

// Held by unique_ptr in streams_, so that the references the loop's callbacks capture stay good
// while the list grows or shrinks around it.
struct CloudAgent::Dial {
    vyx_socket_ptr socket;
    std::vector<uint8_t> in;
    bool relay = false;  // a dial to a relay, not a search connection
};

CloudAgent::CloudAgent(Device& device, Cloud& cloud, const JoinOptions& options, Note note)
    : device_(device), cloud_(cloud), note_(std::move(note)), report_(options.report) {
    // One port number for both, as the dms hands out one.
    for (int tries = 0; !search_tcp_ && tries < kPortTries; ++tries) {
        // UDP takes a free port and TCP then asks for the same number. When TCP cannot have it,
        // the next try binds UDP afresh and so gets another chance at a pair.
        search_udp_ = bind_udp("127.0.0.1", 0, search_address_);
        if (search_udp_) search_tcp_ = listen_tcp("127.0.0.1", search_address_.port, search_address_);
    }
    if (!search_tcp_) throw std::runtime_error("cannot listen for the LAN search on 127.0.0.1");
    loop_.watch(search_udp_.get(), [this] { answer_datagram(); });
    loop_.watch(search_tcp_.get(), [this] { accept(); });
    if (options.upnp) {
        const std::string description = "vyxsim " + device.options().info.eid;
        if (vyx_upnp_init(description) != 0 || vyx_upnp_add_port(device.address().port) != 0) {
            // The destructor does not run when the constructor throws, so the manager has to be
            // shut down here.
            vyx_upnp_uninit();
            throw std::runtime_error("the port-mapping manager does not start");
        }
        upnp_ = mapping_ = true;
    }
    loop_.start([this] {
        // The list is emptied before the dialling, so each request is dialled once; one that fails
        // is noted and not tried again.
        for (const auto& [mts, key] : std::exchange(asked_, {})) dial(mts, key);
        if (mapping_) offer_mapping();
    });

    const DeviceOptions& own = device.options();
    EidRecord record{};
    uint16_t region = options.region;
    // A region given in the options wins over the eid's own. If neither gives one it stays 0,
    // which Cloud::add_device replaces with its first region when it runs the servers itself.
    if (region == 0 && eid_parse(&record, own.info.eid) == EidCode::valid) region = record.region_code;
    CloudDevice joined{.info = own.info,
                       .region = region,
                       .encrypt_type = own.encrypt_type,
                       .conn_protocol = options.conn_protocol,
                       .address = device.address(),
                       .lan_search = search_address_,
                       .join_relay = [this](const vyx_sock_addr_t& mts, const Bytes& key) {
                           // Called from the cloud's side, so it touches nothing but the queue,
                           // under the loop's lock; sockets and streams_ are left to the tick.
                           loop_.locked([&] { asked_.emplace_back(mts, key); });
                       }};
    if (device.sends_from_port()) {
        joined.send_from_port = [this](const vyx_sock_addr_t& to, const Bytes& datagram) {
            device_.send_from_port(to, datagram);
        };
        joined.seen_at = [this](const vyx_sock_addr_t& outside) {
            const std::string where = host_of(outside) + ":" + std::to_string(outside.port);
            note_("seen at " + where);
            if (report_) report_("seen at " + where);
            device_.offer(outside, false);
        };
    }
    // From here the cloud may call back at once, so the sockets, the loop and the callbacks must
    // all be ready.
    cloud.add_device(std::move(joined));
}

CloudAgent::~CloudAgent() {
    cloud_.remove_device(device_.options().info.eid);
    // The loop ends before the manager does, since its tick may still be asking for the mapping.
    loop_.stop();
    if (upnp_) vyx_upnp_uninit();
}

// On the loop's thread, until the manager has mapped the port.
void CloudAgent::offer_mapping() {
    const auto mapped = vyx_upnp_get_mapped_addr(device_.address().port);
    if (!mapped) return;
    // Until this is cleared every tick asks again; afterwards the mapping is not offered a second
    // time.
    mapping_ = false;
    const std::string where = host_of(*mapped) + ":" + std::to_string(mapped->port);
    note_("mapped " + where);
    if (report_) report_("mapped " + where);
    device_.offer(*mapped, true);
}

void CloudAgent::answer_datagram() {
    uint8_t datagram[2048];
    vyx_sock_addr_t from;
    while (true) {
        const int received = vyx_socket_recvfrom(search_udp_.get(), datagram, from, 0);
        if (received <= 0) return;
        const auto answer = answer_search(ByteView(datagram, static_cast<size_t>(received)), "udp");
        if (answer) vyx_socket_sendto(search_udp_.get(), *answer, from, 0);
    }
}

void CloudAgent::accept() {
    while (vyx_socket_ptr socket = vyx_socket_accept(search_tcp_.get())) {
        auto& added = *streams_.emplace_back(std::make_unique<Dial>(Dial{std::move(socket), {}, false}));
        loop_.watch(added.socket.get(), [this, &added] {
            // Dropping frees the Dial, so nothing may use `added` after it.
            if (!answer_stream(added)) drop(added);
        });
    }
}

// False once the stream is over.
bool CloudAgent::answer_stream(Dial& connection) {
    uint8_t chunk[4096];
    const int received = vyx_socket_recv(connection.socket.get(), chunk, 0);
    if (received <= 0) {
        bool readable = false;
        vyx_socket_poll(connection.socket.get(), &readable, nullptr, 0);
        // Zero bytes can mean that nothing has come yet or that the peer has closed. A closed
        // stream still polls readable, so zero while readable ends the connection, zero while not
        // readable keeps it, and a negative result ends it.
        return received == 0 && !readable;
    }
    // A read may stop inside a frame or span several: the bytes gather here, and take_frame hands
    // out whole frames while there are any.
    connection.in.insert(connection.in.end(), chunk, chunk + received);
    if (connection.relay) return meet(connection);
    bool too_long = false;
    while (auto frame = take_frame(connection.in, too_long)) {
        const auto answer = answer_search(*frame, "tcp");
        if (answer && !send_all(connection.socket.get(), *answer)) return false;
    }
    return !too_long;
}

std::optional<Buffer> CloudAgent::answer_search(ByteView packet, const char* transport) {
    const auto request = unpack_packet<VyxVyxtpAppSearchDeviceRequest, kSearchDevReq>(packet);
    if (!request) {
        note_(std::string("search ") + transport + " unreadable");
        return std::nullopt;
    }
    note_(std::string("search ") + transport + " eid=" + (request->eid ? request->eid : "(none)"));
    // The decoding above serves the note and turns away unreadable packets; whether the request is
    // for this device is decided by search_answer, from the packet itself.
    return search_answer(device_, packet);
}

void CloudAgent::dial(const vyx_sock_addr_t& mts, const Bytes& key) {
    vyx_socket_ptr socket = vyx_socket_open_sys(mts.family, SocketType::kStream);
    if (!socket || vyx_socket_connect(socket.get(), mts) != 0) return note_("relay unreachable");
    vyx_socket_set_nodelay(socket.get());
    const DeviceOptions& own = device_.options();
    auto request = make_message<Vyxpmts__Adkp__ConnectReq>();
    VYX_SET(request, msg_id, ++msg_id_);
    request.uoid_eid = text_field(own.info.eid.c_str());
    VYX_SET(request, link_key, key);
    VYX_SET(request, role, VYXPMTS__BASE__AGENT_ROLE__MT_ROLE_EDK);
    VYX_SET(request, dev_type, own.info.dev_type);
    Buffer out;
    // The socket joins streams_ only once the request is out, so a failure here just lets it go,
    // with nothing to unwatch.
    if (pack_packet<Vyxpmts__Adkp__ConnectReq, kConnectReq>(request, out) < 0 ||
        !send_all(socket.get(), out)) {
        return note_("relay refused the join");
    }
    auto& added = *streams_.emplace_back(std::make_unique<Dial>(Dial{std::move(socket), {}, true}));
    loop_.watch(added.socket.get(), [this, &added] {
        if (!answer_stream(added)) drop(added);
    });
}

// Until the relay pushes the session, after which the device has the socket. False when it is over.
bool CloudAgent::meet(Dial& dial) {
    bool too_long = false;
    while (auto frame = take_frame(dial.in, too_long)) {
        if (is_kind(*frame, kConnectResp)) {
            const auto answer = unpack_packet<Vyxpmts__Adkp__ConnectResp, kConnectResp>(*frame);
            // A good response does not finish the meeting: the loop goes on to wait for the push,
            // which may already be in the same read.
            if (!answer || number_of(answer->resp_code) != 0) return (note_("relay refused the join"), false);
            continue;
        }
        const auto push = unpack_packet<Vyxpmts__Adkp__PushSessionNtfy, kPushSessionNtfy>(*frame);
        if (!push) continue;
        auto response = make_message<Vyxpmts__Adkp__PushSessionResp>();
        // The relay's own message and session numbers go back to it, so that it can match the
        // answer to its push.
        VYX_SET(response, msg_id, push->msg_id);
        VYX_SET(response, resp_code, VYXPMTS__BASE__RESP_CODE__RC_SUCCESS);
        VYX_SET(response, session_id, push->session_id);
        Buffer out;
        if (pack_packet<Vyxpmts__Adkp__PushSessionResp, kPushSessionResp>(response, out) < 0 ||
            !send_all(dial.socket.get(), out)) {
            return false;
        }
        note_("relay joined session=" + std::to_string(push->session_id));
        // Must come before the move, which leaves dial.socket empty, and before the device starts
        // to use the socket, so that two readers never compete for it.
        loop_.forget(dial.socket.get());
        // The relay sends nothing more before the device has spoken, so nothing is left behind in `in`.
        device_.adopt_relayed(std::move(dial.socket), push->session_id);
        // This frees `dial`, and the frames' buffer with it. Returning true at once keeps the
        // caller from dropping it again.
        std::erase_if(streams_, [&](const auto& held) { return held.get() == &dial; });
        return true;
    }
    return !too_long;
}

void CloudAgent::drop(Dial& dial) {
    // The loop must let go of the socket while it still exists; erasing the Dial closes it.
    loop_.forget(dial.socket.get());
    std::erase_if(streams_, [&](const auto& held) { return held.get() == &dial; });
}

}  // namespace vyx::sim
