// What a session consists of. Private to this folder.
#pragma once

#include <array>
#include <atomic>

#include "kernel/thread.h"
#include "vyxtp/session/rpc.h"
#include "vyxtp/session/secret.h"
#include "vyxtp/session/session_cipher.h"
#include "vyxtp/session/session_log.h"
#include "vyxtp/session/stream_table.h"
#include "vyxtp/session/vyxtp.h"
#include "vyxtp/session/vyxtp_send_queue.h"
#include "vyxtp/session/vyxtp_socket.h"

namespace vyx {

struct Login {
    // The connecting side's. The texts are terminated.
    Secret user;
    Secret password;
    Secret own_host;
    uint32_t client_type = 0;

    // The accepting side's.
    Secret private_key;
    Buffer public_key;

    void wipe() {
        for (Secret* secret : {&user, &password, &own_host, &private_key}) secret->clear();
    }
};

struct Keepalive {
    uint64_t last_probe_ms = 0;
    uint64_t last_receive_ms = 0;
    uint32_t message_id = 0;
};

struct Relay {
    bool framed = false;  // trunks travel inside the relay's packets
    uint32_t session = 0;
    std::array<char, 256> host{};  // for the log; terminated
};

struct vyx_vyxtp_ctx_t {
    // Never change.
    SessionOwner& owner;
    const int kind;
    const int conn_id;
    const int encrypt_type;
    const bool relayed;

    // Only the driving thread changes it.
    std::atomic<SessionState> state = SessionState::kIdle;

    // The driving thread's alone.
    bool accepting_side = false;
    Login login;
    SessionCipher cipher;
    vyx_vyxtp_socket_t wrapper;
    Keepalive keepalive;
    Relay relay;
    uint64_t last_status_log_ms = 0;

    // One lock for both, so that a stream's change of state and its command are one step. It is never
    // held while the owner or a proc runs, nor during a socket call.
    vyx_mutex_t stream_lock;
    StreamTable streams;
    vyx_vyxtp_send_queue_t send_queue;

    // Has a lock of its own, which may be taken inside the stream lock.
    PendingRpcs rpcs;

    bool encrypted() const { return encrypt_type != kEncryptNone; }
    bool connected() const { return state == SessionState::kConnected; }
    int state_number() const { return static_cast<int>(state.load()); }
};

}  // namespace vyx
