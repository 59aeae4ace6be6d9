// What a session consists of. Private to this folder.
#pragma once

#include <array>
#include <atomic>
#include <string>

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

// Trunks travel inside the relay's packets, each way until the session has moved off the relay.
struct Relay {
    bool frame_sends = false;
    bool framed_reads = false;
    uint32_t session = 0;
    std::array<char, 256> host{};  // for the log; terminated
};

// A move of the session onto another path.
struct PathSwitch {
    // Any thread may offer a socket. It stays offered, and a second one is refused, until the switch is
    // over and the owner has taken back the old socket.
    vyx_mutex_t lock;
    vyx_socket_t* offered = nullptr;
    bool passive = false;

    // The driving thread's.
    vyx_socket_t* old_socket = nullptr;  // what the session ran on before
    bool begun = false;                  // the offered socket is the wrapper's new one
    bool sent_command = false;           // our last trunk on the old path is out; the send side moved
    bool received_command = false;       // and the peer's has come; the receive side moved
};

// A new path's own session, which only introduces the path to the connection that will take it over.
struct Introduction {
    bool requested = false;  // the connecting side has named that connection
    bool accepted = false;   // and the peer has agreed, at `accepted_ms`
    uint64_t accepted_ms = 0;
    bool told_own_address = false;  // the agreement came with a result: what follows
    std::string own_host;           // as the peer sees us
    uint32_t own_port = 0;
    bool answered = false;  // the accepting side has said 0 to the path for `target`
    TraversalTarget target;
    bool handed_over = false;  // the socket is another session's now
};

struct vyx_vyxtp_ctx_t {
    // Never change.
    SessionOwner& owner;
    const int kind;
    const int conn_id;
    const int encrypt_type;
    const bool relayed;
    const uint32_t conn_serial;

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
    Introduction introduction;

    PathSwitch path_switch;

    // One lock for both, so that a stream's change of state and its command are one step. It is never
    // held while the owner or a proc runs, nor during a socket call.
    vyx_mutex_t stream_lock;
    StreamTable streams;
    vyx_vyxtp_send_queue_t send_queue;

    // Has a lock of its own, which may be taken inside the stream lock.
    PendingRpcs rpcs;

    // Set by any thread, when a command that the peer is owed could not be queued: the session can no
    // longer keep its side of the protocol, and the driving thread's next pass ends it with this code.
    std::atomic<int> broken_ec = 0;

    bool encrypted() const { return encrypt_type != kEncryptNone; }
    bool connected() const { return state == SessionState::kConnected; }
    int state_number() const { return static_cast<int>(state.load()); }
};

}  // namespace vyx
