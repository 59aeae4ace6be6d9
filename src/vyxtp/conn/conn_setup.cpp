// The set-up thread: it connects the socket, starts the login and hands the connection to a worker.

#include <limits>

#include "kernel/error.h"
#include "net/resolver.h"
#include "net/udt_driver.h"
#include "platform/error.h"
#include "vyxtp/conn/conn_internal.h"
#include "vyxtp/conn/conn_worker.h"
#include "vyxtp/conn/sdk_ctx.h"

namespace vyx {
namespace {

// Together these give up on a dead device after 10 + 2 + 6 seconds. The rounds are short so that a
// close is noticed soon.
constexpr int kResolveLimitMs = 10'000;
constexpr int kEncryptTypeTries = 40;
constexpr int kEncryptTypePauseMs = 50;
constexpr int kConnectRounds = 60;
constexpr int kConnectRoundMs = 100;

// Taken straight after the call that failed.
struct SystemError {
    int code = platform::last_error();
    const char* text = vyx_error_msg(code);
};

// Such a connection is handed a socket that is connected already.
bool on_tcp_relay(const vyx_conn_t& conn) {
    return conn.tcp && conn.relayed;
}

bool resolve(const vyx_conn_t& conn, vyx_sock_addr_t& address) {
    if (conn.port < 0 || conn.port > std::numeric_limits<uint16_t>::max()) return false;
    const auto port = static_cast<uint16_t>(conn.port);
    return vyx_resol_get_addr(address, conn.host, port, kResolveLimitMs, &conn.running) == 0;
}

int ask_encrypt_type(const vyx_conn_t& conn, const vyx_sock_addr_t& device) {
    const auto ask = vyx_sdk_ctx(conn.kind).encrypt_type_proc.load();
    for (int tries = 0; ask && tries < kEncryptTypeTries && conn.running.running(); ++tries) {
        if (const int type = ask(device); type >= 0) return type;
        conn.running.sleep(kEncryptTypePauseMs);
    }
    VYX_WARNING("get dev encript type failed, use default value, conn=%d", conn.id);
    return kEncryptNone;
}

vyx_socket_ptr open_socket(const vyx_conn_t& conn, AddressFamily family) {
    vyx_socket_ptr socket = vyx_socket_open(conn.tcp ? kDriverSys : kDriverUdt, family, SocketType::kStream);
    if (!socket) {
        const SystemError error;
        VYX_ERROR("create socket failed, conn=%d, af=%d, ec=%d, em=%s", conn.id, static_cast<int>(family),
                  error.code, error.text);
        return nullptr;
    }
    set_buffer_sizes(conn, socket.get());
    if (conn.tcp && vyx_socket_set_nodelay(socket.get()) != 0) {
        VYX_ERROR("set tcp socket nodelay failed, conn=%d", conn.id);
    }
    return socket;
}

int connect_socket(const vyx_conn_t& conn, vyx_socket_t* socket, const vyx_sock_addr_t& address) {
    // A relay tells its sessions apart by the tag that each packet carries.
    const int started = conn.relayed ? vyx_udt_connect_with_tag(socket, address, conn.relay_session)
                                     : vyx_socket_connect_async(socket, address);
    if (started != 0) {
        const SystemError error;
        VYX_ERROR("async connect failed, conn=%d, ec=%d, em=%s", conn.id, error.code, error.text);
        return VYXC_ERR_SYSTEM_CALL;
    }
    for (int round = 0; round < kConnectRounds && conn.running.running(); ++round) {
        const int result = vyx_socket_wait_connect(socket, kConnectRoundMs);
        if (result > 0) {
            VYX_INFO("base protocol connect ok, conn=%d", conn.id);
            return 0;
        }
        if (result < 0) {
            const SystemError error;
            VYX_ERROR("wait connect failed, conn=%d, ec=%d, em=%s", conn.id, error.code, error.text);
            return VYXC_ERR_CONNECT_FAILED;
        }
    }
    VYX_ERROR("connect timeout, conn=%d", conn.id);
    return VYXC_ERR_CONNECT_TIMEOUT;
}

// Runs outside the gate, as it may take seconds. So the socket is the thread's own, not yet the
// connection's, which a close may be tearing down meanwhile.
int _vyx_conn_base_connect(vyx_conn_t& conn, vyx_socket_ptr& socket) {
    VYX_INFO("base protocol connect to host %s, conn=%d", conn.host.c_str(), conn.id);
    vyx_sock_addr_t address;
    const bool resolved = resolve(conn, address);
    if (!resolved && conn.running.running()) {
        const SystemError error;
        VYX_ERROR("parse hostname failed, conn=%d, host=%s, port=%d, ec=%d, em=%s", conn.id,
                  conn.host.c_str(), conn.port, error.code, error.text);
        return VYXC_ERR_PARSE_ADDR;
    }
    if (resolved && conn.encrypt_type < 0) conn.encrypt_type = ask_encrypt_type(conn, address);
    if (!conn.running.running()) {
        VYX_ERROR("user abort connect proc, conn=%d", conn.id);
        return VYXC_ERR_USER_ABORT;
    }

    if (!conn.relayed) {
        socket = open_socket(conn, address.family);
        return socket ? connect_socket(conn, socket.get(), address) : VYXC_ERR_CREATE_SOCKET;
    }
    {
        Lock lock(conn.lock);
        socket = std::move(conn.relay_udt_socket);
    }
    if (!socket) {
        VYX_ERROR("bind udp socket failed, conn=%d", conn.id);
        return VYXC_ERR_CREATE_SOCKET;
    }
    return connect_socket(conn, socket.get(), address);
}

// Done at once: a socket that has been reset no longer tells its peer.
void note_peer(vyx_conn_t& conn) {
    if (vyx_socket_getpeername(conn.socket.get(), conn.peer_address) == 0 && conn.peer_text.empty()) {
        conn.peer_text =
            platform::host_text(conn.peer_address) + ':' + std::to_string(port_or_unknown(conn.peer_address));
    }
}

int _vyx_conn_start_vyxtp_handshake(vyx_conn_t& conn) {
    VYX_INFO("start vyxtp handshake, conn=%d, conn_ptr=%p", conn.id, static_cast<void*>(&conn));
    const vyx_sdk_ctx_t& sdk = vyx_sdk_ctx(conn.kind);
    vyx_vyxtp_ptr session = vyx_vyxtp_create(conn.session_owner, conn.socket.get(), session_config(conn));
    if (!session) {
        VYX_ERROR("create vyxtp context failed, conn=%d", conn.id);
        return VYXC_ERR_CONNECT_FAILED;
    }
    if (on_tcp_relay(conn)) vyx_vyxtp_set_relay_framing(*session, conn.relay_session, conn.relay_host);

    int result = vyx_vyxtp_send_set_max_trunk_size(*session);
    if (result >= 0) {
        result = logs_in(conn)
                     ? vyx_vyxtp_connect(*session, *conn.user, *conn.password, sdk.client_type, conn.own_host)
                     : vyx_vyxtp_accept(*session);
    }
    if (result < 0) {
        VYX_ERROR("start vyxtp connect proc failed, conn=%d, ret=%d", conn.id, result);
        return result == VYXC_ERR_ENCRYPT_TYPE ? result : VYXC_ERR_CONNECT_FAILED;
    }
    Lock lock(conn.lock);
    conn.session = std::move(session);
    return 0;
}

void hand_to_worker(vyx_conn_t& conn) {
    if (on_tcp_relay(conn)) {
        // The peer's login may have come straight behind the relay's own message.
        VYX_DEBUG("tcp turn conn proc stick relay data come with push session, conn=%d", conn.id);
        if (!logs_in(conn) && _vyx_conn_do_vyxtp_trans_proc(conn, /*do_read=*/true, /*do_write=*/false) < 0) {
            VYX_DEBUG("conn worker, _vyx_conn_do_vyxtp_trans_proc, end worker, conn=%d", conn.id);
            _vyx_conn_end_worker(conn);
            return;
        }
    }
    // Once bound, the connection is the worker's to drive.
    if (vyx_conn_worker_bind_conn(conn, conn.socket.get()) == 0) return;
    VYX_ERROR("conn worker bind conn failed, conn=%d", conn.id);
    // Reported for what it is, and not told to the peer: the goodbye carries only a session's errors.
    switch (vyx_vyxtp_state(*conn.session)) {
        case SessionState::kConnecting:
        case SessionState::kAccepting:
            raise_event(conn, login_event_type(conn), VYXC_ERR_ALLOC_CONTEXT);
            break;
        case SessionState::kConnected:
            raise_event(conn, VYXC_EVENT_DISCONNECTED, VYXC_ERR_ALLOC_CONTEXT);
            break;
        case SessionState::kIdle:
        case SessionState::kRefused:
            break;  // its end has been reported
    }
    _vyx_conn_end_worker(conn);
}

void set_up(vyx_conn_t& conn) {
    vyx_socket_ptr socket;
    // A TCP relay's socket, or one that a listener accepted, stands already. Decided by what is constant
    // now: a close from another thread may take the socket meanwhile.
    if (!on_tcp_relay(conn) && !conn.accepted) {
        int result = VYXC_ERR_NO_MEMORY;
        contained(conn, [&] { result = _vyx_conn_base_connect(conn, socket); });
        if (result != 0) {
            socket.reset();
            raise_event(conn, VYXC_EVENT_CONNECT, result);
            return;
        }
    }

    // A close from here on is carried out when the visit ends, whether it came before the bind or after.
    const ConnVisit visit(conn);
    if (!visit) return;
    if (socket) conn.socket = std::move(socket);
    int result = VYXC_ERR_CONNECT_FAILED;
    contained(conn, [&] {
        note_peer(conn);
        result = _vyx_conn_start_vyxtp_handshake(conn);
    });
    if (result == 0) {
        hand_to_worker(conn);
    } else {
        raise_event(conn, login_event_type(conn), result);
    }
}

int _vyx_conn_start_worker(vyx_conn_t& conn) {
    conn.setup_thread = vyx_thread_create([conn = ConnRef(conn)] { set_up(*conn); }, "vyx_conn_worker");
    if (!conn.setup_thread) {
        const SystemError error;
        VYX_ERROR("create worker thread failed, conn=%d, ec=%d, em=%s", conn.id, error.code, error.text);
        return VYXC_ERR_START_THREAD;
    }
    conn.started = true;
    return 0;
}

// What all ways to connect share. `set_route` fills in how the device is reached.
template <class SetRoute>
int start(vyx_conn_t& conn, const char* user, const char* password, SetRoute set_route) {
    const ConnVisit visit(conn);
    if (!visit) return VYXC_ERR_USER_ABORT;
    Lock lock(conn.lock);
    if (user) conn.user = user;
    if (password) conn.password = password;
    set_route();
    return _vyx_conn_start_worker(conn);
}

}  // namespace

void set_buffer_sizes(const vyx_conn_t& conn, vyx_socket_t* socket) {
    const vyx_sdk_ctx_t& sdk = vyx_sdk_ctx(conn.kind);
    vyx_sdk_set_buffer_sizes(socket, conn.tcp ? sdk.tcp_buffers : sdk.udt_buffers, conn.id);
}

SessionConfig session_config(const vyx_conn_t& conn) {
    const vyx_sdk_ctx_t& sdk = vyx_sdk_ctx(conn.kind);
    return {.kind = conn.kind,
            .conn_id = conn.id,
            .encrypt_type = conn.encrypt_type,
            .encrypt = sdk.encrypt_proc,
            .decrypt = sdk.decrypt_proc,
            .private_key = sdk.private_key,
            .public_key = sdk.public_key,
            .relayed = conn.relayed,
            .conn_serial = conn.serial};
}

int vyx_conn_connect_host(vyx_conn_t& conn, std::string_view host, int port, const char* user,
                          const char* password, bool tcp) {
    return start(conn, user, password, [&] {
        conn.host = host;
        conn.port = port;
        conn.tcp = tcp;
        conn.relayed = false;
    });
}

int vyx_conn_connect_udp_forward(vyx_conn_t& conn, std::string_view eid, std::string_view mts_host,
                                 int mts_port, uint32_t relay_session, const char* user, const char* password,
                                 vyx_socket_ptr udt_socket, bool nat_allowed) {
    return start(conn, user, password, [&] {
        conn.eid = eid;
        conn.host = mts_host;
        conn.port = mts_port;
        conn.relay_udt_socket = std::move(udt_socket);
        conn.relay_session = relay_session;
        conn.tcp = false;
        conn.relayed = true;
        conn.nat_allowed = nat_allowed;
    });
}

int vyx_conn_connect_accepted(vyx_conn_t& conn, std::string_view eid, vyx_socket_ptr socket, bool relayed) {
    if (!socket) return VYXC_ERR_INVALID_PARAM;
    return start(conn, nullptr, nullptr, [&] {
        conn.eid = eid;
        conn.socket = std::move(socket);
        conn.accepted = true;
        conn.tcp = conn.socket->driver == kDriverSys;
        conn.relayed = relayed;
    });
}

int vyx_conn_connect_tcp_forward(vyx_conn_t& conn, std::string_view eid, vyx_socket_ptr relay_socket,
                                 uint32_t relay_session, const char* user, const char* password) {
    if (relay_socket && vyx_socket_set_nodelay(relay_socket.get()) != 0) {
        VYX_ERROR("set tcp forward socket nodelay failed, conn=%d", conn.id);
    }
    return start(conn, user, password, [&] {
        conn.eid = eid;
        conn.socket = std::move(relay_socket);
        conn.relay_session = relay_session;
        conn.tcp = true;
        conn.relayed = true;
    });
}

}  // namespace vyx
