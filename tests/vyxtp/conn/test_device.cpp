#include "vyxtp/conn/test_device.h"

#include <set>

#include "kernel/log.h"
#include "net/resolver.h"
#include "support/support.h"
#include "vyxtp/session/device_keys.h"

namespace vyx::test {

vyx_socket_ptr listen_on_loopback(vyx_sock_addr_t& address, int backlog) {
    vyx_socket_ptr socket = vyx_socket_open_sys(AddressFamily::kIpv4, SocketType::kStream);
    EXPECT_EQ(vyx_resol_parse_ip(address, "127.0.0.1", 0), 0);
    EXPECT_EQ(vyx_socket_bind(socket.get(), address), 0);
    EXPECT_EQ(vyx_socket_listen(socket.get(), backlog), 0);
    EXPECT_EQ(vyx_socket_getsockname(socket.get(), address), 0);
    return socket;
}

class TestDevice::Peer final : public SessionOwner {
public:
    Peer(TestDevice& device, vyx_socket_ptr accepted) : socket(std::move(accepted)), device_(device) {
        const DeviceOptions& options = device.options_;
        vyx_socket_set_nodelay(socket.get());
        session = vyx_vyxtp_create(*this, socket.get(),
                                   {.kind = kKindEdk,
                                    .encrypt_type = options.encrypt_type,
                                    .encrypt = vyxc_default_encrypt_proc,
                                    .decrypt = device_decrypt_proc,
                                    .private_key = device_private_key(),
                                    .public_key = device_public_key(),
                                    .relayed = options.relay_framing});
        if (options.relay_framing) vyx_vyxtp_set_relay_framing(*session, 1, "relay");
        vyx_vyxtp_send_set_max_trunk_size(*session);
        options.logs_in ? vyx_vyxtp_connect(*session, kUser, kPassword, 42) : vyx_vyxtp_accept(*session);
    }

    // False when the session is over.
    bool step() {
        if (vyx_vyxtp_state(*session) == SessionState::kIdle) return false;
        for (int stream : flooded_) send(stream, kFloodService, as_bytes("frame"));
        bool readable = false;
        vyx_socket_poll(socket.get(), &readable, nullptr, 0);
        return vyx_vyxtp_trans_proc(*session, readable, true) >= 0;
    }

    vyx_socket_ptr socket;
    vyx_vyxtp_ptr session;

private:
    void send(int stream, uint32_t service, ByteView data) {
        vyx_vyxtp_send_msg(*session, {static_cast<uint16_t>(stream), static_cast<uint16_t>(service), data});
    }

    int verify_user(const char* user, const char* password) override {
        const bool known = std::string_view(user) == kUser && std::string_view(password) == kPassword;
        return known ? 0 : VYXC_ERR_USER_VERIFY;
    }

    bool describe_device(vyxc_dev_info_t& out) override {
        out = {"12134000001P", "porch", 1, 2, 3, 4, nullptr};
        return true;
    }

    int start_service(int stream, uint32_t service, ByteView request, Buffer& response) override {
        if (script().start) return script().start(*session, stream, service, request, response);
        if (service == kFloodService) flooded_.insert(stream);
        return response.assign(request) ? 0 : VYXC_ERR_NO_MEMORY;
    }

    void on_stop(int stream, uint32_t service) override {
        if (script().stop) script().stop(*session, stream, service);
        flooded_.erase(stream);
    }

    void on_message(int stream, uint32_t service, ByteView data) override {
        if (script().message) return script().message(*session, stream, service, data);
        send(stream, service, data);
    }

    void on_request(int stream, uint32_t, uint32_t command, uint32_t req_id, ByteView data) override {
        if (script().request) return script().request(*session, stream, command, req_id, data);
        if (command == kUnansweredCommand) ++device_.unanswered_;
        if (command == kEchoCommand) vyx_vyxtp_send_response(*session, stream, command, req_id, 0, data);
    }

    const DeviceScript& script() const { return device_.options_.script; }

    void on_connect_result(int, const char*, int, const vyxc_dev_info_t*) override {}
    void on_own_address(const char*, uint32_t) override {}
    void on_peer_host(const char*) override {}
    void on_peer_disconnect(int) override {}
    bool relay_over_duration() const override { return false; }
    void set_relay_over_duration() override {}
    void on_start_result(int, uint32_t, int, ByteView) override {}

    TestDevice& device_;
    std::set<int> flooded_;
};

TestDevice::TestDevice(DeviceOptions options) : options_(options) {}

TestDevice::~TestDevice() {
    running_ = false;
    thread_.join();
}

void TestDevice::run() {
    while (running_) {
        bool readable = false;
        vyx_socket_poll(listener_.get(), &readable, nullptr, 2);
        const std::lock_guard lock(lock_);
        while (vyx_socket_ptr socket = vyx_socket_accept(listener_.get())) {
            peers_.push_back(std::make_unique<Peer>(*this, std::move(socket)));
        }
        peers_.remove_if([](const auto& peer) { return !peer->step(); });
        sessions_ = static_cast<int>(peers_.size());
    }
}

void TestDevice::with_sessions(const std::function<void(vyx_vyxtp_ctx_t&)>& action) {
    const std::lock_guard lock(lock_);
    for (const auto& peer : peers_) action(*peer->session);
}

void TestDevice::send_garbage() {
    const std::lock_guard lock(lock_);
    for (const auto& peer : peers_) vyx_socket_send(peer->socket.get(), Bytes(16, 2), 0);
}

}  // namespace vyx::test
