// One session driven by the peer's bytes alone, for the session targets: the kit's side logs in (or
// accepts the peer's login), then opens a live stream and asks an rpc once connected, and reads
// whatever the peer sends. The input's first byte says how many bytes each read takes (0: as many as
// there are), so that trunks and messages also arrive cut at every place; the rest is the peer's stream.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kernel/ref.h"
#include "net/socket.h"
#include "vyxtp/session/crypt.h"
#include "vyxtp/session/vyxtp.h"

namespace vyx::fuzz {

// The session key of the encrypted targets. On the connecting side the kit draws a fresh one for each
// login, which no input could know: there its AES runs with this one in its place.
inline constexpr std::array<uint8_t, 32> kSessionKey = {
    0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F,
    0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0, 0x01};

// What the relay names the session by in the relayed target.
inline constexpr uint32_t kRelaySession = 0x00C0FFEE;

// The accepting side's key pair is the application's business: its RSA proc here copies, so that an
// input carries the login's fields and the session key as they are.
inline constexpr std::string_view kPublicKey = "the device's public key";
inline constexpr std::string_view kPrivateKey = "the device's private key";

struct Setup {
    bool accepting = false;
    bool encrypted = false;
    bool relayed = false;
};

namespace detail {

inline int VYXC_CALL connecting_encrypt(int type, const uint8_t* key, int key_len, const uint8_t* in,
                                        int in_len, uint8_t* out, int out_cap) {
    const ByteView clear(in, static_cast<size_t>(in_len));
    const ByteSpan room(out, static_cast<size_t>(out_cap));
    if (type == VYXC_CRYPT_RSA)
        return vyx_crypt_rsa_pub_encrypt(ByteView(key, static_cast<size_t>(key_len)), clear, room);
    return type == VYXC_CRYPT_AES ? vyx_crypt_aes_encrypt(kSessionKey, clear, room) : -1;
}

inline int VYXC_CALL connecting_decrypt(int type, const uint8_t*, int, const uint8_t* in, int in_len,
                                        uint8_t* out, int out_cap) {
    if (type != VYXC_CRYPT_AES) return -1;
    return vyx_crypt_aes_decrypt(kSessionKey, ByteView(in, static_cast<size_t>(in_len)),
                                 ByteSpan(out, static_cast<size_t>(out_cap)));
}

inline int VYXC_CALL accepting_encrypt(int type, const uint8_t* key, int key_len, const uint8_t* in,
                                       int in_len, uint8_t* out, int out_cap) {
    if (type != VYXC_CRYPT_AES) return -1;
    return vyx_crypt_aes_encrypt(ByteView(key, static_cast<size_t>(key_len)),
                                 ByteView(in, static_cast<size_t>(in_len)),
                                 ByteSpan(out, static_cast<size_t>(out_cap)));
}

inline int VYXC_CALL accepting_decrypt(int type, const uint8_t* key, int key_len, const uint8_t* in,
                                       int in_len, uint8_t* out, int out_cap) {
    const ByteView cipher(in, static_cast<size_t>(in_len));
    if (type == VYXC_CRYPT_AES) {
        return vyx_crypt_aes_decrypt(ByteView(key, static_cast<size_t>(key_len)), cipher,
                                     ByteSpan(out, static_cast<size_t>(out_cap)));
    }
    if (type != VYXC_CRYPT_RSA || in_len > out_cap) return -1;
    std::copy(cipher.begin(), cipher.end(), out);
    return in_len;
}

struct PeerBytes : vyx_socket_t {
    PeerBytes(ByteView bytes, size_t chunk) : vyx_socket_t{kDriverUdt}, input(bytes), chunk(chunk) {
        g_socket_ops[kDriverUdt].recv = recv;
        g_socket_ops[kDriverUdt].send2 = send2;
        g_socket_ops[kDriverUdt].getpeername = getpeername;
    }

    ByteView input;
    size_t chunk;

    static int recv(vyx_socket_t* socket, ByteSpan buffer, int, int) {
        auto& self = *static_cast<PeerBytes*>(socket);
        const size_t count = std::min({buffer.size(), self.chunk, self.input.size()});
        std::copy_n(self.input.begin(), count, buffer.begin());
        self.input = self.input.subspan(count);
        return static_cast<int>(count);
    }

    // The peer takes everything.
    static int send2(vyx_socket_t*, std::span<const vyx_socket_iov_t> pieces) {
        size_t total = 0;
        for (ByteView piece : pieces) total += piece.size();
        return static_cast<int>(total);
    }

    static int getpeername(vyx_socket_t*, vyx_sock_addr_t& out) {
        out = {.family = AddressFamily::kIpv4, .port = 35000, .ip = {192, 0, 2, 7}};
        return 0;
    }
};

// Accepts what the peer opens and its login, describes a device, and otherwise only reads what it is
// given.
struct Owner final : SessionOwner {
    void on_connect_result(int, const char* em, int, const vyxc_dev_info_t* device) override {
        touch(em);
        if (device) {
            touch(device->eid);
            touch(device->name);
            touch(device->property);
        }
    }
    void on_own_address(const char* host, uint32_t) override { touch(host); }
    void on_peer_host(const char* host) override { touch(host); }
    int verify_user(const char* user, const char* password) override {
        touch(user);
        touch(password);
        return 0;
    }
    bool describe_device(vyxc_dev_info_t& out) override {
        out = {"VYX-000010-ABCDE", "door", 1, 2, 3, 4, "props"};
        return true;
    }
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

}  // namespace detail

inline int drive_session(const uint8_t* data, size_t size, const Setup& setup) {
    if (size == 0) return 0;
    const size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];
    detail::PeerBytes socket(ByteView(data + 1, size - 1), chunk);
    detail::Owner owner;
    SessionConfig config;
    config.conn_id = 7;
    config.relayed = setup.relayed;
    if (setup.encrypted) {
        config.encrypt_type = kEncryptRsaAes;
        config.encrypt = setup.accepting ? detail::accepting_encrypt : detail::connecting_encrypt;
        config.decrypt = setup.accepting ? detail::accepting_decrypt : detail::connecting_decrypt;
        config.public_key = ByteView(reinterpret_cast<const uint8_t*>(kPublicKey.data()), kPublicKey.size());
        config.private_key =
            ByteView(reinterpret_cast<const uint8_t*>(kPrivateKey.data()), kPrivateKey.size());
    }
    auto session = vyx_vyxtp_create(owner, &socket, config);
    if (!session) return 0;
    vyx_vyxtp_ctx_t& ctx = *session;
    if (setup.relayed) vyx_vyxtp_set_relay_framing(ctx, kRelaySession, "relay.example");
    if (vyx_vyxtp_send_set_max_trunk_size(ctx) != 0) return 0;
    const int started =
        setup.accepting ? vyx_vyxtp_accept(ctx) : vyx_vyxtp_connect(ctx, "admin", "secret", 5, "10.0.0.2");
    if (started != 0) return 0;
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

}  // namespace vyx::fuzz
