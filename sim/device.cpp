#include "sim/device.h"

#include <stdexcept>

#include "kernel/log.h"
#include "net/resolver.h"
#include "sim/device_keys.h"

namespace vyx::sim {
namespace {

// How long the device's thread sleeps when no socket has anything for it.
constexpr int kIdlePollMs = 2;

}  // namespace

namespace {

// A free TCP port may have its UDP twin taken. Each try draws another.
constexpr int kPortTries = 32;

}  // namespace

vyx_socket_ptr listen_udt_on(const vyx_sock_addr_t& address, int backlog) {
    vyx_socket_ptr socket = vyx_socket_open(kDriverUdt, address.family, SocketType::kStream);
    if (!socket || vyx_socket_bind(socket.get(), address) != 0 ||
        vyx_socket_listen(socket.get(), backlog) != 0) {
        return nullptr;
    }
    return socket;
}

vyx_socket_ptr listen_on_loopback(vyx_sock_addr_t& address, int backlog, uint16_t port) {
    return listen_on("127.0.0.1", address, backlog, port);
}

vyx_socket_ptr listen_on(const std::string& host, vyx_sock_addr_t& address, int backlog, uint16_t port) {
    if (vyx_net_init() != 0) throw std::runtime_error("the network layer does not start");
    if (vyx_resol_parse_ip(address, host, port) != 0) throw std::runtime_error("not an address: " + host);
    vyx_socket_ptr socket = vyx_socket_open_sys(address.family, SocketType::kStream);
    if (!socket || vyx_socket_bind(socket.get(), address) != 0 ||
        vyx_socket_listen(socket.get(), backlog) != 0 || vyx_socket_getsockname(socket.get(), address) != 0) {
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    }
    return socket;
}

class Device::Peer final : public SessionOwner {
public:
    Peer(Device& device, vyx_socket_ptr accepted, uint32_t relay_session = 0)
        : socket(std::move(accepted)),
          conn_id(++device.next_conn_id_),
          serial(device.next_serial_++),
          device_(device),
          options_(device.options_),
          handler_(device.make_handler_(conn_id)),
          reading_(socket.get()) {
        const DeviceOptions& options = options_;
        const bool relayed = options.relay_framing || relay_session != 0;
        if (socket->driver == kDriverSys) vyx_socket_set_nodelay(socket.get());
        session = vyx_vyxtp_create(*this, socket.get(),
                                   {.kind = kKindEdk,
                                    .conn_id = conn_id,
                                    .encrypt_type = options.encrypt_type,
                                    .encrypt = device_encrypt_proc,
                                    .decrypt = device_decrypt_proc,
                                    .private_key = device_private_key(),
                                    .public_key = device_public_key(),
                                    .relayed = relayed,
                                    .conn_serial = serial});
        if (!session) return;
        if (relayed) vyx_vyxtp_set_relay_framing(*session, relay_session != 0 ? relay_session : 1, "relay");
        vyx_vyxtp_send_set_max_trunk_size(*session);
        options.logs_in ? vyx_vyxtp_connect(*session, options.user, options.password, 42)
                        : vyx_vyxtp_accept(*session);
    }

    // False when the session is over, or has handed its socket to another.
    bool step() {
        if (!session || vyx_vyxtp_state(*session) == SessionState::kIdle) return false;
        if (vyx_vyxtp_state(*session) == SessionState::kConnected) handler_->step(*session);
        bool readable = false;
        vyx_socket_poll(reading_, &readable, nullptr, 0);
        if (vyx_vyxtp_trans_proc(*session, readable, true) < 0) return false;
        // The relay's socket, once the session has left it for good.
        if (vyx_vyxtp_take_old_socket(*session)) {
            socket = std::move(moving_to_);
            reading_ = socket.get();
        }
        return true;
    }

    // Declared in this order, so that the session goes before the sockets that it uses.
    vyx_socket_ptr socket;
    vyx_socket_ptr moving_to_;  // offered to the session, which moves onto it
    vyx_vyxtp_ptr session;
    const int conn_id;
    const uint32_t serial;
    AllottedSessions allotted;

private:
    // ---- The direct path ----

    int on_traversal_request(int, const TraversalOffer& peer, TraversalOffer& own,
                             uint32_t& session_out) override {
        // Only a session over reliable UDP can move onto a reliable-UDP path.
        if (!device_.direct_path_ || socket->driver != kDriverUdt) return VYXC_ERR_PROTOCOL_UNSUPPORTED;
        const int ec = device_.direct_path_->answer(conn_id, peer, own, session_out);
        if (ec == 0) allotted.add(session_out);
        return ec;
    }

    // On a new path's session: whether `target` is a session of this device that may take it.
    Peer* bind_of(const TraversalTarget& target) {
        if (!device_.direct_path_) return nullptr;
        Peer* bind = device_.find_peer(target.conn_id, target.conn_gid);
        if (!bind || bind == this || !bind->allotted.contains(target.session) ||
            vyx_vyxtp_state(*bind->session) != SessionState::kConnected) {
            return nullptr;
        }
        return bind;
    }

    int check_p2p_connect(const TraversalTarget& target) override {
        Peer* bind = bind_of(target);
        if (!bind) return VYXC_ERR_INVALID_HANDLE;
        // The first path to arrive is the one taken.
        return bind->moving_to_ ? VYXC_ERR_REPEAT_CALL : 0;
    }

    int on_p2p_connect(const TraversalTarget& target) override {
        Peer* bind = bind_of(target);
        if (!bind || bind->moving_to_) return VYXC_ERR_INVALID_HANDLE;
        // The device waits for the client to move first.
        if (const int ec = vyx_vyxtp_switch_to_p2p(*bind->session, socket.get(), /*passive=*/true); ec != 0) {
            return ec;
        }
        bind->moving_to_ = std::move(socket);
        reading_ = nullptr;
        return 0;
    }

    int on_receive_moved(vyx_socket_t*, vyx_socket_t* to) override {
        reading_ = to;
        return 0;
    }

    void on_p2p_switched() override {
        if (!device_.direct_path_) return;
        vyx_sock_addr_t peer;
        vyx_socket_getpeername(moving_to_.get(), peer);
        device_.direct_path_->report("direct path: session " + std::to_string(conn_id) +
                                     " moved from the relay to " + platform::host_text(peer) + ":" +
                                     std::to_string(peer.port));
    }

    // ---- The rest ----

    int verify_user(const char* user, const char* password) override {
        const bool known = user == options_.user && password == options_.password;
        return known ? 0 : VYXC_ERR_USER_VERIFY;
    }

    bool describe_device(vyxc_dev_info_t& out) override {
        const DeviceInfo& info = options_.info;
        out = {info.eid.c_str(), info.name.c_str(),   info.dev_type,        info.dev_sub_type,
               info.channel_num, info.sub_stream_num, info.property.c_str()};
        return true;
    }

    int start_service(int stream, uint32_t service, ByteView request, Buffer& response) override {
        return handler_->start_service(*session, stream, service, request, response);
    }

    void on_stop(int stream, uint32_t service) override { handler_->on_stop(stream, service); }

    void on_message(int stream, uint32_t service, ByteView data) override {
        handler_->on_message(*session, stream, service, data);
    }

    void on_request(int stream, uint32_t service, uint32_t command, uint32_t req_id, ByteView data) override {
        handler_->on_request(*session, stream, service, command, req_id, data);
    }

    void on_connect_result(int, const char*, int, const vyxc_dev_info_t*) override {}
    void on_own_address(const char*, uint32_t) override {}
    void on_peer_host(const char*) override {}
    void on_peer_disconnect(int) override {}
    bool relay_over_duration() const override { return false; }
    void set_relay_over_duration() override {}
    void on_start_result(int, uint32_t, int, ByteView) override {}

    Device& device_;
    const DeviceOptions& options_;
    std::unique_ptr<Handler> handler_;
    vyx_socket_t* reading_;  // what the session reads from: its socket, or the one that it moves onto
};

Device::Device(DeviceOptions options, MakeHandler make_handler)
    : options_(std::move(options)),
      make_handler_(std::move(make_handler)),
      // A session named by a stale id and serial must not match a newer one.
      next_serial_(std::random_device{}()) {
    const bool direct = options_.direct_path.enabled;
    SocketHandle trans_udp = kNoHandle;
    // Both transports answer on one port number, so that a client picks one by its protocol alone.
    for (int tries = 0; !udt_listener_ && tries < kPortTries; ++tries) {
        listener_ = listen_on(options_.host, address_, kBacklog, options_.port);
        udt_listener_ =
            direct ? listen_udt_over_udp(address_, kBacklog, trans_udp) : listen_udt_on(address_, kBacklog);
        if (options_.port != 0) break;
    }
    if (!udt_listener_) {
        throw std::runtime_error("cannot listen for reliable UDP on " + options_.host + ":" +
                                 std::to_string(address_.port));
    }
    if (direct) {
        direct_path_ =
            std::make_unique<DirectPathPort>(options_.direct_path, options_.info.eid, address_, trans_udp);
        trans_udp_ = trans_udp;
    }
    thread_ = std::thread([this] { run(); });
}

Device::~Device() {
    running_ = false;
    thread_.join();
}

void Device::run() {
    while (running_) {
        bool readable = false;
        vyx_socket_poll(listener_.get(), &readable, nullptr, kIdlePollMs);
        const std::lock_guard lock(lock_);
        for (vyx_socket_t* listener : {listener_.get(), udt_listener_.get()}) {
            while (vyx_socket_ptr socket = vyx_socket_accept(listener)) {
                peers_.push_back(std::make_unique<Peer>(*this, std::move(socket)));
            }
        }
        // A session's pass may look up the others: each goes only once its own pass is over.
        for (auto peer = peers_.begin(); peer != peers_.end();) {
            peer = (*peer)->step() ? std::next(peer) : peers_.erase(peer);
        }
        if (options_.drop_every_ms) drop_now_and_then();
        sessions_ = static_cast<int>(peers_.size());
    }
    const std::lock_guard lock(lock_);
    peers_.clear();
}

void Device::drop_now_and_then() {
    const auto now = std::chrono::steady_clock::now();
    // Between half the interval and half as much again, so that drops fall at no fixed step of a session.
    const auto interval = [&] {
        const uint64_t every = options_.drop_every_ms;
        return std::chrono::milliseconds(
            std::uniform_int_distribution<uint64_t>(every / 2, every + every / 2)(drop_random_));
    };
    if (next_drop_ == std::chrono::steady_clock::time_point{}) next_drop_ = now + interval();
    if (now < next_drop_) return;
    next_drop_ = now + interval();
    if (peers_.empty()) return;
    auto peer = peers_.begin();
    std::advance(peer, std::uniform_int_distribution<size_t>(0, peers_.size() - 1)(drop_random_));
    peers_.erase(peer);
}

Device::Peer* Device::find_peer(uint32_t conn_id, uint32_t serial) {
    for (const auto& peer : peers_) {
        if (static_cast<uint32_t>(peer->conn_id) == conn_id && peer->serial == serial) return peer.get();
    }
    return nullptr;
}

void Device::with_sessions(const std::function<void(vyx_vyxtp_ctx_t&)>& action) {
    const std::lock_guard lock(lock_);
    for (const auto& peer : peers_) action(*peer->session);
}

void Device::adopt_relayed(vyx_socket_ptr socket, uint32_t relay_session) {
    const std::lock_guard lock(lock_);
    peers_.push_back(std::make_unique<Peer>(*this, std::move(socket), relay_session));
}

bool Device::send_from_port(const vyx_sock_addr_t& to, ByteView datagram) {
    if (trans_udp_ == kNoHandle) return false;
    // A view of the handle, which stays reliable UDP's.
    vyx_socket_t udp{.driver = kDriverSys, .handle = trans_udp_};
    return vyx_socket_sendto(&udp, datagram, to, 0) == static_cast<int>(datagram.size());
}

void Device::offer(const vyx_sock_addr_t& address, bool mapped) {
    if (direct_path_) direct_path_->offer(address, mapped);
}

void Device::send_garbage() {
    const std::lock_guard lock(lock_);
    for (const auto& peer : peers_) vyx_socket_send(peer->socket.get(), std::vector<uint8_t>(16, 2), 0);
}

}  // namespace vyx::sim
