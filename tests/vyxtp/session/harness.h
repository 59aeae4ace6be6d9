// Sessions without a connection or a thread, and the bytes to talk to them, put together by hand.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/support.h"
#include "vyxtp/session/fake_socket.h"
#include "vyxtp/session/vyxtp.h"

namespace vyx::test {

// ---- Bytes. None of this uses the library's encoders. ----

Bytes join(std::initializer_list<Bytes> parts);
Bytes big_endian(uint64_t value, size_t width);
Bytes prefixed(const Bytes& bytes);

// Protobuf fields.
Bytes number(int field, int64_t value);
Bytes bytes(int field, const Bytes& value);
Bytes text(int field, std::string_view value);

Bytes trunk(int stream, const Bytes& payload, bool encrypted = false);
Bytes message_header(uint32_t service, size_t size);

// Each is a whole message in one trunk.
Bytes message(int stream, uint32_t service, const Bytes& body);
Bytes notify(int stream, int command, const Bytes& data);
Bytes request(int stream, int command, const Bytes& param = {}, int req_id = 0);
Bytes response(int stream, int command, int ec = 0, const Bytes& result = {}, int req_id = 0,
               std::string_view em = "");

// "host:port" for each, joined by commas.
std::string addresses_text(std::span<const vyx_sock_addr_t> addresses);

Bytes open_request(int stream, uint32_t service);
Bytes open_result(int stream);
Bytes plain_login();

// ---- Sessions ----

using Events = std::vector<std::string>;

// An owner that writes down what it is told.
class Endpoint : public SessionOwner {
public:
    virtual ~Endpoint() = default;

    // With the test keys and ciphers.
    static SessionConfig config(int encrypt_type = kEncryptNone);
    void create(vyx_socket_t* socket, const SessionConfig& config);

    vyx_vyxtp_ctx_t& ctx() { return *session; }
    SessionState state() { return vyx_vyxtp_state(ctx()); }
    int pass() { return vyx_vyxtp_trans_proc(ctx(), true, true); }
    Events take_events() { return std::exchange(events, {}); }

    vyx_vyxtp_ptr session;
    Events events;
    std::vector<Bytes> messages;
    std::string own_address;
    std::function<void(int stream)> hook;  // runs inside each call about a stream

    int verdict = 0;  // on a login
    int start_code = 0;
    std::string start_response;
    bool has_description = false;
    bool over_duration = false;

    // The direct path.
    int traversal_code = 0;
    TraversalOffer own_offer;
    uint32_t allotted_session = 0;
    int p2p_check_code = 0;
    int take_over_code = 0;  // of on_p2p_connect and on_p2p_connected

private:
    void on_connect_result(int ec, const char* em, int dev_arg, const vyxc_dev_info_t* device) override;
    void on_own_address(const char* host, uint32_t port) override;
    void on_peer_host(const char* host) override;
    int verify_user(const char* user, const char* password) override;
    bool describe_device(vyxc_dev_info_t& out) override;
    void on_peer_disconnect(int ec) override;
    bool relay_over_duration() const override { return over_duration; }
    void set_relay_over_duration() override { over_duration = true; }
    int start_service(int stream, uint32_t service, ByteView request, Buffer& response) override;
    void on_start_result(int stream, uint32_t service, int ec, ByteView response) override;
    void on_stop(int stream, uint32_t service) override;
    void on_message(int stream, uint32_t service, ByteView data) override;
    void on_request(int stream, uint32_t service, uint32_t command, uint32_t req_id, ByteView data) override;
    int on_traversal_request(int version, const TraversalOffer& peer, TraversalOffer& own,
                             uint32_t& session) override;
    void on_traversal_answer(const TraversalOffer& peer, const TraversalTarget& target) override;
    int check_p2p_connect(const TraversalTarget& target) override;
    int on_p2p_connect(const TraversalTarget& target) override;
    int on_p2p_connected(bool told, const char* host, uint32_t port) override;
    int on_receive_moved(vyx_socket_t* from, vyx_socket_t* to) override;
    void on_p2p_switched() override;

    template <class... Words>
    void record(const Words&... words);
    void run_hook(int stream);
};

// A session whose peer is the test.
struct Scripted : Endpoint {
    enum class Start { kIdle, kConnecting, kAccepting, kConnected };

    // What it has sent and been told on the way to `start` is forgotten.
    explicit Scripted(Start start, const SessionConfig& config = Endpoint::config());

    // Runs passes until the bytes are used up or one fails, and returns the last result.
    int feed(const Bytes& bytes);
    // What it has sent since the last call, after one more write pass.
    std::string sent();
    // Opens a stream from this side and has the peer accept it.
    int open(uint32_t service = kServiceLive);

    FakeSocket socket;
};

using Start = Scripted::Start;

// Two sessions on the ends of a loopback TCP connection, about to log in.
struct Pair {
    Pair(const SessionConfig& client_config, const SessionConfig& device_config);

    // Runs both until the condition holds. One whose pass has failed is left alone.
    [[nodiscard]] bool run_until(const std::function<bool()>& condition);
    [[nodiscard]] bool log_in();

    vyx_socket_ptr client_socket;
    vyx_socket_ptr device_socket;
    Endpoint client;
    Endpoint device;
    int client_result = 0;
    int device_result = 0;
};

}  // namespace vyx::test
