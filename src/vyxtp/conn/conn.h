// A connection to one device: its socket, its session, and the id by which the application knows it.
//
// Threads. One thread at a time *drives* a connection, first its set-up thread and then a pool worker.
// That thread runs the session and makes all the callbacks, so these never overlap. Any other thread
// only queues work, or closes.
//
// Locks. None is held while application code runs, or while waiting for anything. The handle table's
// lock and a connection's lock are leaves. What orders a close against the driving thread is not a
// lock but the connection's gate (conn_gate.h): whoever is last to leave it tears the connection down.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/thread.h"
#include "net/socket.h"
#include "platform/socket.h"
#include "vyxtp/conn/conn_gate.h"
#include "vyxtp/conn/conn_session_owner.h"
#include "vyxtp/session/vyxtp.h"

namespace vyx {

// An encrypt type that the set-up thread has to find out from the device.
constexpr int kEncryptUnknown = -1;

// Address texts are cut to this length.
constexpr size_t kMaxAddressText = 255;

struct vyx_conn_t {
    // Constant once vyx_conn_alloc has returned. Ids are reused, serials are not.
    int kind = 0;
    int id = -1;
    uint32_t serial = 0;

    // Guarded by the handle table's lock.
    int references = 0;
    bool listed = false;

    // Safe from any thread.
    RunFlag running;
    ConnGate gate;
    std::atomic<bool> relay_over_duration = false;
    std::atomic<void*> user_data = nullptr;
    std::atomic<bool> video_appeared = false;  // set by the first video frame of any stream

    // How the device is reached. Written under `lock` before the set-up thread starts, constant after;
    // but a switch onto a direct path clears `tcp` and `relayed`, under `lock`, on the driving thread.
    vyx_mutex_t lock;
    bool started = false;
    std::string host;
    int port = 0;
    std::string eid;
    std::optional<std::string> user, password;  // without both, this side waits for the peer's login
    bool tcp = false;
    bool relayed = false;
    bool accepted = false;  // its socket came from a listener, connected
    uint32_t relay_session = 0;
    std::string relay_host;
    std::string own_host;      // this side's public address, when a relay has told it
    bool nat_allowed = false;  // whether a relayed connection may look for a direct path

    // Its creator's until the set-up thread starts, then the driving thread's.
    int encrypt_type = kEncryptNone;
    vyx_socket_ptr socket;
    // A reliable-UDP relay's socket, bound onto the shared trans port and not yet connected.
    vyx_socket_ptr relay_udt_socket;
    vyx_sock_addr_t peer_address;
    std::string peer_text;
    int last_error = 0;
    int dev_arg = 0;
    struct DeviceInfo {
        std::string eid, name, property;
        vyxc_dev_info_t record;  // points into the texts above
    };
    std::optional<DeviceInfo> device;

    // Guarded by `lock`. A session that has been set stays until the last reference goes.
    vyx_thread_ptr setup_thread;
    ConnSessionOwner session_owner{*this};
    vyx_vyxtp_ptr session;

    // ---- The direct path (direct_path.h) ----

    // The driving thread's: the attempts to find one, from the login on.
    int nat_attempts = 0;
    uint64_t nat_timer_ms = 0;                                    // 0 while not armed
    SocketHandle trans_udp4 = kNoHandle, trans_udp6 = kNoHandle;  // the trans port's; not owned
    // A switch has moved the receive side onto this socket; the worker that reads it takes the
    // connection once the pass that moved it has done everything else.
    vyx_socket_t* receive_moved = nullptr;

    // The new path's socket while the session moves onto it. Guarded by `lock`.
    vyx_socket_ptr pending_socket;
    // A new path is being made for this connection, or handed to it: no second one is taken meanwhile.
    std::atomic<bool> path_in_progress = false;
    // The traversal sessions that this side allotted to this connection, newest last, under `lock`: only a
    // path of one of them may take it over.
    std::array<uint32_t, 8> allotted_sessions{};
    size_t allotted_count = 0;

    // A temporary connection only introduces a new path to the connection that it was made for, `bind`.
    // It never reaches the application. Constant once its thread runs.
    bool temporary = false;
    int bind_conn_id = -1;
    uint32_t bind_serial = 0;
    TraversalTarget target;    // the connecting side's: the traversal session and the peer's connection
    bool handed_over = false;  // its socket is `bind`'s now; the driving thread's
};

// ---- The handle table ----

// Drops one reference; the last one frees the connection. Null is ignored.
void vyx_conn_put(vyx_conn_t* conn);

// One reference to a connection. Whoever is handed a plain vyx_conn_t& relies on its caller's.
class ConnRef {
public:
    ConnRef() = default;
    explicit ConnRef(vyx_conn_t& conn);
    ConnRef(const ConnRef& other) : ConnRef(other.conn_ ? ConnRef(*other.conn_) : ConnRef()) {}
    ConnRef(ConnRef&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    ~ConnRef() { vyx_conn_put(conn_); }

    ConnRef& operator=(ConnRef other) noexcept {
        std::swap(conn_, other.conn_);
        return *this;
    }

    vyx_conn_t* get() const { return conn_; }
    vyx_conn_t* operator->() const { return conn_; }
    vyx_conn_t& operator*() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }

private:
    vyx_conn_t* conn_ = nullptr;
};

constexpr int64_t kAnySerial = -1;

// A new connection of the app kit. Empty without memory, or when the context is not set up.
ConnRef vyx_conn_alloc() noexcept;
// Of a kind whose table is open. The device's side of a direct path uses kKindEdk.
ConnRef vyx_conn_alloc(int kind) noexcept;

// Empty when there is no such connection, or it has ended.
ConnRef vyx_conn_get(int kind, int conn_id, int64_t serial = kAnySerial);
bool vyx_conn_exists(int kind, int conn_id, int64_t serial = kAnySerial);

// ---- Connecting and closing ----

// Each starts the set-up thread and returns 0; the outcome follows as a connect event. An error raises
// no event: VYXC_ERR_START_THREAD, or VYXC_ERR_USER_ABORT for a connection that was closed meanwhile.
// `user` and `password` may be null.
int vyx_conn_connect_host(vyx_conn_t& conn, std::string_view host, int port, const char* user,
                          const char* password, bool tcp);
// `udt_socket` is a reliable-UDP socket bound onto the trans port, and so already given its buffer sizes
// (a bound socket takes none), which the set-up thread connects
// to the relay at `mts_host` and `mts_port`, tagged with `relay_session`.
int vyx_conn_connect_udp_forward(vyx_conn_t& conn, std::string_view eid, std::string_view mts_host,
                                 int mts_port, uint32_t relay_session, const char* user, const char* password,
                                 vyx_socket_ptr udt_socket, bool nat_allowed);
int vyx_conn_connect_tcp_forward(vyx_conn_t& conn, std::string_view eid, vyx_socket_ptr relay_socket,
                                 uint32_t relay_session, const char* user, const char* password);
// A device's connection on a socket that its listener accepted, `relayed` when it leads to a relay:
// this side waits for the peer's login. `eid` is the device's own.
int vyx_conn_connect_accepted(vyx_conn_t& conn, std::string_view eid, vyx_socket_ptr socket, bool relayed);

// Raises a connect event, unless the connection has been closed. For the driving thread, or for
// whoever looks for the connection's transport before there is one.
void _vyx_conn_connect_event_proc(vyx_conn_t& conn, int type, int ec, const char* em) noexcept;

// Closes, from any thread and any number of times. Once it returns no callback for the connection
// starts. Inside a CallbackScope it never waits; elsewhere it returns when the teardown is complete.
void vyx_conn_disconnect(vyx_conn_t& conn) noexcept;

// A relay has ended this session. 0, or -1 when it is none of ours.
int vyx_conn_set_relay_over_duration(uint32_t relay_session, std::string_view relay_host);

// ---- Streams. VYXC_ERR_NOT_READY unless the connection is logged in. ----

int vyx_conn_open_stream(vyx_conn_t& conn, uint32_t service, ByteView request);
int vyx_conn_close_stream(vyx_conn_t& conn, int stream);
int vyx_conn_send_msg(vyx_conn_t& conn, const vyx_vyxtp_msg_t& message);
int vyx_conn_send_notify(vyx_conn_t& conn, int stream, uint32_t command, ByteView data,
                         vyx_vyxtp_msg_done_proc done = nullptr);
// Blocks until the answer, the time-out or the connection's end.
int vyx_conn_remote_rpc(vyx_conn_t& conn, uint32_t command, ByteView request, Buffer& result,
                        uint64_t timeout_ms);

// ---- The application's own pointers ----

int vyx_conn_set_user_data(int conn_id, void* value);
void* vyx_conn_get_user_data(int conn_id);
int vyx_conn_set_stream_user_data(int conn_id, int stream, void* value);
void* vyx_conn_get_stream_user_data(int conn_id, int stream);

}  // namespace vyx
