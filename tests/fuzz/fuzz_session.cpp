// The session as the kit's client side runs it: it logs in, opens a live stream and asks an rpc, and then
// reads whatever the device sends. The input's first byte says how many bytes each read takes (0: as
// many as there are), so that trunks and messages also arrive cut at every place; the rest is the
// device's stream, from its answer to the login on.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "kernel/ref.h"
#include "net/socket.h"
#include "vyxtp/session/vyxtp.h"

using namespace vyx;

namespace {

struct DeviceBytes : vyx_socket_t {
    DeviceBytes(ByteView bytes, size_t chunk) : vyx_socket_t{kDriverUdt}, input(bytes), chunk(chunk) {
        g_socket_ops[kDriverUdt].recv = recv;
        g_socket_ops[kDriverUdt].send2 = send2;
    }

    ByteView input;
    size_t chunk;

    static int recv(vyx_socket_t* socket, ByteSpan buffer, int, int) {
        auto& self = *static_cast<DeviceBytes*>(socket);
        const size_t count = std::min({buffer.size(), self.chunk, self.input.size()});
        std::copy_n(self.input.begin(), count, buffer.begin());
        self.input = self.input.subspan(count);
        return static_cast<int>(count);
    }

    // The device takes everything.
    static int send2(vyx_socket_t*, std::span<const vyx_socket_iov_t> pieces) {
        size_t total = 0;
        for (ByteView piece : pieces) total += piece.size();
        return static_cast<int>(total);
    }
};

// The kit's side accepts what the device opens and otherwise only looks at what it is given.
struct Client final : SessionOwner {
    void on_connect_result(int, const char* em, int, const vyxc_dev_info_t*) override { touch(em); }
    void on_own_address(const char* host, uint32_t) override { touch(host); }
    void on_peer_host(const char* host) override { touch(host); }
    int verify_user(const char*, const char*) override { return 0; }
    bool describe_device(vyxc_dev_info_t&) override { return false; }
    void on_peer_disconnect(int) override {}
    bool relay_over_duration() const override { return over_duration; }
    void set_relay_over_duration() override { over_duration = true; }
    int start_service(int, uint32_t, ByteView request, Buffer&) override { return touch(request); }
    void on_start_result(int, uint32_t, int, ByteView response) override { touch(response); }
    void on_stop(int, uint32_t) override {}
    void on_message(int, uint32_t, ByteView data) override { touch(data); }
    void on_request(int, uint32_t, uint32_t, uint32_t, ByteView data) override { touch(data); }

    // Reads every byte, so that the sanitizer sees a view that reaches past its buffer.
    static int touch(ByteView bytes) {
        unsigned sum = 0;
        for (uint8_t byte : bytes) sum += byte;
        return sum == 0xFFFFFFFFu ? 1 : 0;
    }
    static void touch(const char* text) {
        if (text == nullptr) std::abort();
        while (*text != '\0') ++text;
    }

    bool over_duration = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];
    DeviceBytes socket(ByteView(data + 1, size - 1), chunk);
    Client client;
    SessionConfig config;
    config.conn_id = 7;
    auto session = vyx_vyxtp_create(client, &socket, config);
    if (!session) return 0;
    vyx_vyxtp_ctx_t& ctx = *session;
    if (vyx_vyxtp_send_set_max_trunk_size(ctx) != 0 || vyx_vyxtp_connect(ctx, "admin", "secret", 5) != 0) {
        return 0;
    }
    bool opened = false;
    Ref<vyx_vyxtp_rpc_wait_t> wait;
    // A pass that reads nothing ends the input; one that fails ends the session.
    while (vyx_vyxtp_trans_proc(ctx, true, true) == 0 && !socket.input.empty()) {
        if (!opened && vyx_vyxtp_state(ctx) == SessionState::kConnected) {
            opened = true;
            vyx_vyxtp_open_stream(ctx, kServiceLive, ByteView());
            vyx_vyxtp_send_user_rpc(ctx, 257, ByteView(), 60'000, wait);
        }
    }
    vyx_vyxtp_disconnect(ctx, 0);
    vyx_vyxtp_clear(ctx);
    return 0;
}
