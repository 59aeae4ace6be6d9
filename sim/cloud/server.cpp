/*
 * Accepts streams and receives datagrams for a simulated cloud server, and hands them to the
 * concrete server through on_stream and on_datagram. The constructor opens the sockets and
 * registers them with the loop, whose events then lead to accept, receive or receive_datagrams.
 * Stream bytes collect in Connection::in, from which take_frame cuts whole frames. Each connection
 * ends in close, which tells the concrete server before it frees anything. What servers share, the
 * journal included, lives in Cloud::State behind one mutex that its methods lock themselves, so
 * they must not be called with it held.
 */
#include "sim/cloud/server.h"

#include <stdexcept>

namespace vyx::sim {
namespace {

// Far above any frame that a client or device sends: a session's trunk is at most 32 KiB.
constexpr uint32_t kMaxFrameBody = 1 << 20;
// As the client receives datagrams whole, up to the largest one.
constexpr size_t kMaxDatagram = 65535;

// Used in server eids and at the start of journal lines, so changing a name changes both.
const char* kind_name(ServerKind kind) {
    switch (kind) {
        case ServerKind::kKvr:
            return "kvr";
        case ServerKind::kDsidx:
            return "dsidx";
        case ServerKind::kDms:
            return "dms";
        case ServerKind::kMts:
            return "mts";
        case ServerKind::kEts:
            return "ets";
        case ServerKind::kGate:
            return "gate";
    }
    return "server";
}

}  // namespace

void Cloud::State::note(ServerKind kind, ByteView packet, std::string line) {
    // One lock covers both lists, so a line and its packet are added together. forge adds a line
    // without a packet, so equal indexes need not belong together.
    const std::lock_guard guard(lock);
    lines.push_back(std::move(line));
    packets.emplace_back(kind, Bytes(packet.begin(), packet.end()));
}

std::optional<Cloud::State::Known> Cloud::State::device(const std::string& eid) const {
    const std::lock_guard guard(lock);
    const auto found = devices.find(eid);
    if (found == devices.end()) return std::nullopt;
    return found->second;
}

// Needs no lock, as `servers` does not change while threads run. The pointers stay the cloud's
// own.
std::vector<const Server*> Cloud::State::of(ServerKind kind, uint16_t region) const {
    std::vector<const Server*> found;
    for (const auto& server : servers) {
        if (server->kind() == kind && server->region() == region) found.push_back(server.get());
    }
    return found;
}

// Sends from the forger's socket, an address that belongs to none of the servers, and takes the
// lock only for the journal line.
void Cloud::State::forge(ByteView packet, const vyx_sock_addr_t& to) {
    vyx_socket_sendto(forger.get(), packet, to, 0);
    const std::lock_guard guard(lock);
    lines.push_back("forger " + forger_host + " sent " + std::to_string(packet.size()) + " bytes to " +
                    host_of(to) + ":" + std::to_string(to.port));
}

// With a body length of 20 and an 8-byte header, a frame takes 28 bytes: from 30 buffered ones it
// returns 28 and leaves 2 for the next call. An empty result with `too_long` false means that more
// bytes are needed.
std::optional<Bytes> take_frame(std::vector<uint8_t>& in, bool& too_long) {
    too_long = false;
    const auto header = vyxtp_read_pkg_header(in);
    if (!header) return std::nullopt;
    // Checked before the wait for the body, so that a huge announced length cannot keep the buffer
    // growing. A body of exactly 1048576 bytes still passes.
    if (header->body_length > kMaxFrameBody) {
        too_long = true;
        return std::nullopt;
    }
    const size_t total = kPkgHeaderSize + header->body_length;
    if (in.size() < total) return std::nullopt;
    Bytes frame(in.begin(), in.begin() + static_cast<ptrdiff_t>(total));
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(total));
    return frame;
}

// Compares the header alone; whether the body is complete or readable is left to the caller.
bool is_kind(ByteView packet, PacketKind kind) {
    const auto header = vyxtp_read_pkg_header(packet);
    return header && header->version == kPkgVersion && header->service_type == kind.service_type &&
           header->type == kind.type && header->method == kind.method;
}

Bytes raw_packet(PacketKind kind, ByteView body) {
    Bytes packet(kPkgHeaderSize + body.size());
    vyxtp_write_pkg_header(std::span<uint8_t, kPkgHeaderSize>(packet.data(), kPkgHeaderSize),
                           {.service_type = kind.service_type,
                            .type = kind.type,
                            .method = kind.method,
                            .body_length = static_cast<uint32_t>(body.size())});
    std::copy(body.begin(), body.end(), packet.begin() + kPkgHeaderSize);
    return packet;
}

Vyxp__Base__Address address_field(const vyx_sock_addr_t& address) {
    auto field = make_message<Vyxp__Base__Address>();
    // Any family other than IPv6, kNone included, is written as the first four bytes.
    if (address.family == AddressFamily::kIpv6) {
        field.addr_case = VYXP__BASE__ADDRESS__ADDR_IPV6;
        field.ipv6 = bytes_field({address.ip.data(), 16});
    } else {
        field.addr_case = VYXP__BASE__ADDRESS__ADDR_IPV4;
        field.ipv4 = bytes_field({address.ip.data(), 4});
    }
    return field;
}

std::string host_of(const vyx_sock_addr_t& address) {
    return platform::host_text(address);
}

// Joins with commas and shows a null entry as "(none)": "a", null, "b" gives "a,(none),b".
std::string list_of(char** texts, size_t count) {
    std::string list;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) list += ',';
        list += texts[i] ? texts[i] : "(none)";
    }
    return list;
}

// The eid counts from one: an mts at index 0 in region 3 is "mts-3-1". TCP is opened first because
// the UDP socket then tries for the port it was given.
Server::Server(Cloud::State& cloud, ServerKind kind, const RegionOptions& region, int index, std::string host,
               bool udp, uint16_t tcp_port)
    : cloud_(cloud),
      kind_(kind),
      region_(region.code),
      eid_(std::string(kind_name(kind)) + "-" + std::to_string(region.code) + "-" +
           std::to_string(index + 1)),
      host_(std::move(host)) {
    listener_ = listen_tcp(host_, tcp_port, tcp_address_);
    if (!listener_) throw std::runtime_error("cannot listen on " + host_ + ":" + std::to_string(tcp_port));
    loop_.watch(listener_.get(), [this] { accept(); });
    if (!udp) return;
    // The same number for both, when it is free, for a reader of the journal.
    udp_ = bind_udp(host_, tcp_address_.port, udp_address_);
    // The number may be taken for UDP, so any free port will do; address() reports the two
    // separately.
    if (!udp_) udp_ = bind_udp(host_, 0, udp_address_);
    if (!udp_) throw std::runtime_error("cannot bind UDP on " + host_);
    loop_.watch(udp_.get(), [this] { receive_datagrams(); });
}

void Server::receive_datagrams() {
    Bytes datagram(kMaxDatagram);
    vyx_sock_addr_t from;
    for (int count = 0; count < 64; ++count) {
        const int received = vyx_socket_recvfrom(udp_.get(), datagram, from, 0);
        if (received <= 0) return;
        // Read and dropped, so that nothing sent during an outage is handled after it. A silent
        // server still gets its datagrams and can journal them.
        if (cloud_.udp_blocked || mode == Mode::kDown) continue;
        on_datagram(ByteView(datagram).first(static_cast<size_t>(received)), from);
    }
}

void Server::accept() {
    vyx_sock_addr_t peer;
    while (vyx_socket_ptr socket = vyx_socket_accept(listener_.get(), &peer)) {
        if (mode == Mode::kDown) continue;  // closed as it goes
        vyx_socket_set_nodelay(socket.get());
        auto connection = std::make_unique<Connection>();
        connection->socket = std::move(socket);
        connection->peer = peer;
        Connection& added = *connection;
        // The list owns the connection on the heap, so the reference that the loop's callback
        // captures stays valid until close.
        connections_.push_back(std::move(connection));
        loop_.watch(added.socket.get(), [this, &added] { receive(added); });
    }
}

// Reads one chunk per event and passes it on. The connection may be destroyed on return, so
// nothing may use it after close.
void Server::receive(Connection& connection) {
    uint8_t chunk[16384];
    int received = vyx_socket_recv(connection.socket.get(), chunk, 0);
    if (received == 0) {
        // Readable with nothing to read is the end of the stream; a late readiness of a reused handle is not.
        bool readable = false;
        vyx_socket_poll(connection.socket.get(), &readable, nullptr, 0);
        if (readable) received = vyx_socket_recv(connection.socket.get(), chunk, 0);
        if (!readable) return;
    }
    if (received <= 0 || mode == Mode::kDown) return close(connection);
    connection.in.insert(connection.in.end(), chunk, chunk + received);
    if (!on_stream(connection)) close(connection);
}

// The order matters: on_closed still needs the live connection, and the loop must forget the
// socket before removal destroys it. on_closed may itself close another connection, as the relay
// does with a partner.
void Server::close(Connection& connection) {
    on_closed(connection);
    loop_.forget(connection.socket.get());
    connections_.remove_if([&](const auto& held) { return held.get() == &connection; });
}

// Does nothing for a server built without UDP.
void Server::send_datagram(ByteView packet, const vyx_sock_addr_t& to) {
    if (udp_) vyx_socket_sendto(udp_.get(), packet, to, 0);
}

void Server::note(ByteView packet, bool tcp, const std::string& what) const {
    std::string line = std::string(kind_name(kind_)) + " " + host_ + (tcp ? " tcp " : " udp ") + what;
    if (mode == Mode::kSilent) line += " (silent)";
    cloud_.note(kind_, packet, std::move(line));
}

}  // namespace vyx::sim
