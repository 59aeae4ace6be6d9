/*
 * Builds protocol bytes by hand and drives sessions with them, either against a scripted peer or
 * as two sessions over loopback TCP. The byte helpers nest: fields go into a command, a command
 * into a message, and a message into a trunk. Endpoint turns the session's callbacks into lines of
 * text and answers them from its public fields, which a test sets beforehand. Nothing moves by
 * itself: the session works when a test runs a pass, through feed(), sent() or run_until().
 */
#include "vyxtp/session/harness.h"

#include <sstream>

#include "kernel/log.h"
#include "sim/device_keys.h"
#include "support/network.h"
#include "vyxtp/session/crypt.h"

namespace vyx::test {
namespace {

// Seven bits to a byte, lowest first, with the top bit set on each byte but the last: 300 becomes
// AC 02. A negative number() arrives here as a large unsigned value and takes ten bytes.
Bytes varint(uint64_t value) {
    Bytes out;
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<uint8_t>(value | 0x80));
    out.push_back(static_cast<uint8_t>(value));
    return out;
}

// An empty value leaves the field out altogether, where bytes() would write it with length 0.
Bytes bytes_if_any(int field, const Bytes& value) {
    return value.empty() ? value : bytes(field, value);
}

// Commands travel as messages of service 0. The kind is the field number that holds the command: 1
// for a notify, 2 for a request, 3 for a response.
Bytes command_message(int stream, int kind, const Bytes& fields) {
    return message(stream, 0, prefixed(bytes(kind, fields)));
}

// Any type other than AES is taken as RSA.
int VYXC_CALL encrypt_proc(int type, const uint8_t* key, int key_len, const uint8_t* in, int in_len,
                           uint8_t* out, int out_cap) {
    const auto encrypt = type == VYXC_CRYPT_AES ? vyx_crypt_aes_encrypt : vyx_crypt_rsa_pub_encrypt;
    return encrypt(ByteView(key, key_len), ByteView(in, in_len), ByteSpan(out, out_cap));
}

std::string quote(std::string_view text) {
    return std::string("'").append(text).append("'");
}

std::string offer_text(const TraversalOffer& offer) {
    return quote(addresses_text(offer.candidates.view())) + " upnp " +
           quote(addresses_text(offer.upnp.view())) + " try " + std::to_string(offer.try_upnp);
}

}  // namespace

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Writes the lowest `width` bytes, highest first: 258 in four bytes is 00 00 01 02. Higher bytes
// of a value that does not fit are dropped.
Bytes big_endian(uint64_t value, size_t width) {
    Bytes out;
    while (width-- > 0) out.push_back(static_cast<uint8_t>(value >> 8 * width));
    return out;
}

Bytes prefixed(const Bytes& bytes) {
    return join({big_endian(bytes.size(), 4), bytes});
}

Bytes number(int field, int64_t value) {
    return join({varint(field << 3), varint(value)});
}

// The tag is the field number shifted by three, plus wire type 2 for length-delimited data: field
// 2 gives 12 in hex. number() leaves the type at 0, a varint.
Bytes bytes(int field, const Bytes& value) {
    return join({varint(field << 3 | 2), varint(value.size()), value});
}

Bytes text(int field, std::string_view value) {
    return bytes(field, Bytes(value.begin(), value.end()));
}

// The header is eight bytes and the length field counts them too, so a payload of 5 says 13.
// `encrypted` only sets the flag; the caller must pass a payload that is already encrypted.
Bytes trunk(int stream, const Bytes& payload, bool encrypted) {
    return join({{1, 8},
                 big_endian(stream, 2),
                 big_endian(encrypted, 1),
                 big_endian(8 + payload.size(), 3),
                 payload});
}

// The size is that of the body alone, without this header or its four-byte prefix.
Bytes message_header(uint32_t service, size_t size) {
    return prefixed(join({number(1, service), number(2, size)}));
}

Bytes message(int stream, uint32_t service, const Bytes& body) {
    return trunk(stream, join({message_header(service, body.size()), body}));
}

Bytes notify(int stream, int command, const Bytes& data) {
    return command_message(stream, 1, join({number(1, command), bytes_if_any(2, data)}));
}

Bytes request(int stream, int command, const Bytes& param, int req_id) {
    return command_message(stream, 2, join({number(1, command), number(2, req_id), bytes_if_any(3, param)}));
}

// The error text is written even when empty, unlike the result, which is then left out.
Bytes response(int stream, int command, int ec, const Bytes& result, int req_id, std::string_view em) {
    return command_message(
        stream, 3,
        join({number(1, command), number(2, req_id), number(3, ec), text(4, em), bytes_if_any(5, result)}));
}

std::string addresses_text(std::span<const vyx_sock_addr_t> addresses) {
    std::string text;
    for (const vyx_sock_addr_t& address : addresses) {
        if (!text.empty()) text += ',';
        text += platform::host_text(address) + ':' + std::to_string(address.port);
    }
    return text;
}

Bytes open_request(int stream, uint32_t service) {
    return request(stream, 3, number(2, service));
}

// The empty text still encodes to two bytes, so the result is not empty and its field is present
// in the response.
Bytes open_result(int stream) {
    return response(stream, 3, 0, text(2, ""));
}

Bytes plain_login() {
    return request(1, 1, join({text(1, "admin"), text(2, "secret")}));
}

// Holds both procs and both keys, so one config serves either end of a login.
SessionConfig Endpoint::config(int encrypt_type) {
    return {kKindAdk,
            7,
            encrypt_type,
            encrypt_proc,
            sim::device_decrypt_proc,
            sim::device_private_key(),
            sim::device_public_key()};
}

void Endpoint::create(vyx_socket_t* socket, const SessionConfig& config) {
    session = vyx_vyxtp_create(*this, socket, config);
}

// Joins the words with spaces: "stop", 1 and 5 become "stop 1 5". Each word brings a space before
// it and the first one is cut off, so there must be at least one word.
template <class... Words>
void Endpoint::record(const Words&... words) {
    std::ostringstream line;
    ((line << ' ' << words), ...);
    events.push_back(line.str().substr(1));
}

void Endpoint::run_hook(int stream) {
    if (hook) hook(stream);
}

void Endpoint::on_connect_result(int ec, const char* em, int dev_arg, const vyxc_dev_info_t* device) {
    record("login", ec, quote(em), dev_arg);
    if (device) {
        record("device", device->eid, device->name, device->dev_type, device->dev_sub_type,
               device->channel_num, device->sub_stream_num, device->property);
    }
}

void Endpoint::on_own_address(const char* host, uint32_t port) {
    own_address = std::string(host) + ":" + std::to_string(port);
}

void Endpoint::on_peer_host(const char* host) {
    record("peer", quote(host));
}

int Endpoint::verify_user(const char* user, const char* password) {
    record("verify", user, password);
    return verdict;
}

bool Endpoint::describe_device(vyxc_dev_info_t& out) {
    // Filled in whatever the result, so a false return comes with a description that the session
    // is being told not to use.
    out = {"eid", "door", 1, 2, 3, 4, "props"};
    return has_description;
}

void Endpoint::on_peer_disconnect(int ec) {
    record("goodbye", ec);
}

int Endpoint::start_service(int stream, uint32_t service, ByteView request, Buffer& response) {
    record("start", stream, service, quote(as_text(request)));
    // The hook runs before the response and code are read, so it can still set them for this very
    // stream.
    run_hook(stream);
    EXPECT_TRUE(response.assign(as_bytes(start_response)));
    return start_code;
}

void Endpoint::on_start_result(int stream, uint32_t service, int ec, ByteView response) {
    record("started", stream, service, ec, quote(as_text(response)));
    run_hook(stream);
}

void Endpoint::on_stop(int stream, uint32_t service) {
    record("stop", stream, service);
    run_hook(stream);
}

void Endpoint::on_message(int stream, uint32_t service, ByteView data) {
    record("message", stream, service, data.size());
    // The event line has only the size. The bytes are copied because the view does not own them.
    messages.emplace_back(data.begin(), data.end());
    run_hook(stream);
}

void Endpoint::on_request(int stream, uint32_t service, uint32_t command, uint32_t req_id, ByteView data) {
    record("request", stream, service, command, req_id, quote(as_text(data)));
    run_hook(stream);
}

int Endpoint::on_traversal_request(int version, const TraversalOffer& peer, TraversalOffer& own,
                                   uint32_t& allotted) {
    record("traversal", version, offer_text(peer));
    own = own_offer;
    allotted = allotted_session;
    return traversal_code;
}

void Endpoint::on_traversal_answer(const TraversalOffer& peer, const TraversalTarget& target) {
    record("answer", offer_text(peer), "for", target.session, target.conn_id, target.conn_gid);
}

int Endpoint::check_p2p_connect(const TraversalTarget& target) {
    record("check", target.session, target.conn_id, target.conn_gid);
    return p2p_check_code;
}

int Endpoint::on_p2p_connect(const TraversalTarget& target) {
    record("take over", target.session, target.conn_id, target.conn_gid);
    return take_over_code;
}

int Endpoint::on_p2p_connected(bool told, const char* host, uint32_t port) {
    if (told) {
        record("connected", quote(host), port);
    } else {
        record("connected");
    }
    return take_over_code;
}

int Endpoint::on_receive_moved(vyx_socket_t* from, vyx_socket_t* to) {
    // Recorded as two flags: whether there was a socket before, and whether there is now a
    // different one.
    record("moved", from != nullptr, to != nullptr && to != from);
    return 0;
}

void Endpoint::on_p2p_switched() {
    record("switched");
}

Scripted::Scripted(Start start, const SessionConfig& config) {
    create(&socket, config);
    if (start == Start::kAccepting) {
        EXPECT_EQ(vyx_vyxtp_accept(ctx()), 0);
    } else if (start != Start::kIdle) {
        // Both remaining starts send a login; only kConnected goes on to feed the peer's
        // acceptance.
        EXPECT_EQ(vyx_vyxtp_connect(ctx(), "admin", "secret", 5), 0);
    }
    if (start == Start::kConnected) {
        EXPECT_EQ(feed(response(1, 1)), 0);
    }
    socket.output.clear();
    events.clear();
}

int Scripted::feed(const Bytes& bytes) {
    socket.feed(bytes);
    // With nothing to read no pass runs and the result is 0, so feeding no bytes does not make the
    // session write.
    int result = 0;
    while (result == 0 && socket.has_input()) result = pass();
    return result;
}

std::string Scripted::sent() {
    // Writes without reading, so input still waiting in the socket stays there.
    vyx_vyxtp_trans_proc(ctx(), false, true);
    return to_hex(socket.take_output());
}

int Scripted::open(uint32_t service) {
    const int stream = vyx_vyxtp_open_stream(ctx(), service, {});
    // The peer's answer must name the stream that the session has just chosen. The traces of the
    // opening are then cleared, so later checks see only what follows.
    EXPECT_EQ(feed(open_result(stream)), 0);
    socket.output.clear();
    events.clear();
    return stream;
}

Pair::Pair(const SessionConfig& client_config, const SessionConfig& device_config) {
    EXPECT_EQ(hold_network(), 0);
    const auto listener = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kStream);
    auto address = *platform::parse_address("127.0.0.1");
    EXPECT_EQ(vyx_socket_bind(listener.get(), address), 0);
    EXPECT_EQ(vyx_socket_listen(listener.get(), 1), 0);
    // The address was given without a port, so it is read back to learn which one the client must
    // connect to.
    EXPECT_EQ(vyx_socket_getsockname(listener.get(), address), 0);
    client_socket = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kStream);
    EXPECT_EQ(vyx_socket_connect(client_socket.get(), address), 0);
    // Accepting yields null while no connection is ready, hence the retries.
    EXPECT_TRUE(eventually([&] { return (device_socket = vyx_socket_accept(listener.get())) != nullptr; }));
    vyx_socket_set_nodelay(client_socket.get());
    vyx_socket_set_nodelay(device_socket.get());

    client.create(client_socket.get(), client_config);
    device.create(device_socket.get(), device_config);
    EXPECT_EQ(vyx_vyxtp_send_set_max_trunk_size(client.ctx()), 0);
    EXPECT_EQ(vyx_vyxtp_send_set_max_trunk_size(device.ctx()), 0);
    EXPECT_EQ(vyx_vyxtp_connect(client.ctx(), "admin", "secret", 5, "1.2.3.4:9"), 0);
    EXPECT_EQ(vyx_vyxtp_accept(device.ctx()), 0);
}

bool Pair::run_until(const std::function<bool()>& condition) {
    return eventually([&] {
        // The first non-zero result is kept and stops further passes on that side, while the other
        // side still runs and the condition is still checked.
        if (client_result == 0) client_result = client.pass();
        if (device_result == 0) device_result = device.pass();
        return condition();
    });
}

bool Pair::log_in() {
    // A failed client ends the wait at once and then makes the result false. The device's own
    // state is not looked at, so a test that depends on it must check it separately.
    return run_until([&] { return client_result != 0 || client.state() == SessionState::kConnected; }) &&
           client_result == 0;
}

}  // namespace vyx::test
