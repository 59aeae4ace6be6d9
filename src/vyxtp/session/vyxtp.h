// The vyxtp session: login, streams, messages and rpc on one byte stream.
//
// A session has no thread. One thread at a time *drives* it: that thread makes the calls under
// "Driving", and it alone calls the owner, the cipher procs and the completion procs, always with none
// of the session's locks held. The calls under "Streams" may be made from any thread at any time, from
// inside those calls too. They only queue: the socket is touched by the driving thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kernel/buffer.h"
#include "kernel/owned.h"
#include "kernel/ref.h"
#include "net/socket.h"
#include "vyx_client.h"

namespace vyx {

enum class SessionState { kIdle = 0, kRefused = 1, kConnecting = 2, kAccepting = 3, kConnected = 4 };

constexpr int kEncryptNone = 0;
constexpr int kEncryptRsaAes = 1;

constexpr int kSystemStream = 1;

constexpr uint32_t kServiceCmd = 0;
constexpr uint32_t kServiceLive = 1;
constexpr uint32_t kServiceVod = 2;
constexpr uint32_t kServiceDown = 3;
constexpr uint32_t kServiceChat = 4;
constexpr uint32_t kServiceVod2 = 5;

// ---- The direct path ----

// No traversal message carries more addresses of one kind; more are ignored.
constexpr size_t kMaxTraversalAddresses = 16;

struct AddressList {
    std::array<vyx_sock_addr_t, kMaxTraversalAddresses> items{};
    size_t count = 0;

    // False, and nothing added, when it is full.
    bool push(const vyx_sock_addr_t& address);
    std::span<const vyx_sock_addr_t> view() const { return std::span(items).first(count); }
};

// Where one side may be reached directly: its candidates, and the ports that its gateway mapped for it
// by UPnP, which it asks the other side to try first.
struct TraversalOffer {
    AddressList candidates;
    AddressList upnp;
    bool try_upnp = false;
};

// A traversal session, and the connection, on the side that allotted that session, which a new path is
// to replace. The numbers are the peer's, not narrowed, and are compared exactly.
struct TraversalTarget {
    uint32_t session = 0;
    uint32_t conn_id = 0;
    uint32_t conn_gid = 0;
};

// How a session reaches whatever it belongs to. Service ids are the peer's, unchecked and not narrowed.
// Texts are never null. Everything passed is valid only during the call.
class SessionOwner {
public:
    // The login. `dev_arg` is the peer's client type on the accepting side, and 0 on the other.
    virtual void on_connect_result(int ec, const char* em, int dev_arg, const vyxc_dev_info_t* device) = 0;
    // Connecting side of a direct connection: how the peer sees our address.
    virtual void on_own_address(const char* host, uint32_t port) = 0;
    // Accepting side: the address that the peer gives as its own, if it gives one; then 0 to accept its
    // login, or the error to answer with; then true when `out` describes this device.
    virtual void on_peer_host(const char* host) = 0;
    virtual int verify_user(const char* user, const char* password) = 0;
    virtual bool describe_device(vyxc_dev_info_t& out) = 0;

    // The peer said goodbye. `ec` is VYXC_ERR_RELAY_DURATION or 0.
    virtual void on_peer_disconnect(int ec) = 0;

    // Once this holds, the pass stops where it is and calls nobody else: a callback has closed what the
    // session belongs to. The teardown that follows may still send the goodbye, encrypted.
    virtual bool closed() const { return false; }

    // Once this holds, every pass fails. The session sets it when the relay says so.
    virtual bool relay_over_duration() const = 0;
    virtual void set_relay_over_duration() = 0;

    // ---- The direct path. An owner that takes no part in it keeps these defaults, which refuse. ----

    // The peer asks this side to look for a direct path with it: 0, with this side's offer and the
    // traversal session allotted to this connection for it, or the error to answer with. `version` is
    // the protocol version that both sides speak.
    virtual int on_traversal_request(int version, const TraversalOffer& peer, TraversalOffer& own,
                                     uint32_t& session);
    // The peer's answer to vyx_vyxtp_start_nat_traversal, when it agreed.
    virtual void on_traversal_answer(const TraversalOffer& peer, const TraversalTarget& target);

    // On the accepting side of a new path, which the peer wants to move `target` onto: 0 when that is
    // this side's connection and that traversal session was allotted to it, or the error to answer
    // with. Nothing is taken over unless this says 0.
    virtual int check_p2p_connect(const TraversalTarget& target);
    // The answer 0 has left whole, in this pass or a later one: hand this session's socket to `target`,
    // with vyx_vyxtp_switch_to_p2p, and 0. From then on this session uses the socket no more.
    virtual int on_p2p_connect(const TraversalTarget& target);
    // On the connecting side of a new path: the peer has agreed, and has handed its end over already;
    // hand this session's socket to the connection that it was made for, and 0. `told` says whether the
    // agreement came with a result; only then are `host` and `port` how the peer sees this side ("" and
    // 0xFFFFFFFF for what the result left out).
    virtual int on_p2p_connected(bool told, const char* host, uint32_t port);

    // On a session that moves: from now on it reads `to` in place of `from`. 0, or the error that ends
    // the session. An owner that hands the session to another thread for `to` does so once the pass has
    // returned.
    virtual int on_receive_moved(vyx_socket_t* from, vyx_socket_t* to);
    // Both directions run on the new path. The old socket is the owner's to close once
    // vyx_vyxtp_take_old_socket hands it back.
    virtual void on_p2p_switched() {}

    // The peer opens a stream: 0 accepts it, anything else is the error to answer with. The stream
    // takes messages only once the pass that makes this call has returned.
    virtual int start_service(int stream, uint32_t service, ByteView request, Buffer& response) = 0;
    virtual void on_start_result(int stream, uint32_t service, int ec, ByteView response) = 0;
    virtual void on_stop(int stream, uint32_t service) = 0;
    virtual void on_message(int stream, uint32_t service, ByteView data) = 0;
    // A notify has request id 0.
    virtual void on_request(int stream, uint32_t service, uint32_t command, uint32_t req_id,
                            ByteView data) = 0;

protected:
    ~SessionOwner() = default;
};

struct SessionConfig {
    int kind = 0;  // of the log lines
    int conn_id = 0;
    int encrypt_type = kEncryptNone;
    vyxc_crypt_proc_t encrypt = nullptr;
    vyxc_crypt_proc_t decrypt = nullptr;
    ByteView private_key;  // the accepting side's key pair; copied
    ByteView public_key;
    bool relayed = false;
    uint32_t conn_serial = 0;  // what a peer names the connection by, with its id, to move it
};

struct vyx_vyxtp_ctx_t;

// Pending rpcs end with VYXC_ERR_USER_ABORT. The socket is not closed.
void vyx_vyxtp_destroy(vyx_vyxtp_ctx_t* ctx);
using vyx_vyxtp_ptr = Owned<vyx_vyxtp_ctx_t, vyx_vyxtp_destroy>;

// Null on failure. The owner outlives the session; the socket lives until vyx_vyxtp_disconnect.
vyx_vyxtp_ptr vyx_vyxtp_create(SessionOwner& owner, vyx_socket_t* socket, const SessionConfig& config);

SessionState vyx_vyxtp_state(const vyx_vyxtp_ctx_t& ctx);

// ---- Driving. Results are 0 or an error code. Only vyx_vyxtp_trans_proc calls the owner. ----

// For a TCP relay, before anything is sent: trunks travel inside the relay's packets.
void vyx_vyxtp_set_relay_framing(vyx_vyxtp_ctx_t& ctx, uint32_t relay_session, std::string_view relay_host);

// Both sides start with this, and then take their side of the login.
int vyx_vyxtp_send_set_max_trunk_size(vyx_vyxtp_ctx_t& ctx);
int vyx_vyxtp_connect(vyx_vyxtp_ctx_t& ctx, std::string_view user, std::string_view password,
                      uint32_t client_type, std::string_view own_host = {});
int vyx_vyxtp_accept(vyx_vyxtp_ctx_t& ctx);

// One pass, which never waits: read, write, keepalive, rpc deadlines. After a failure the session is
// only fit to be disconnected, and its state tells how far it had come.
int vyx_vyxtp_trans_proc(vyx_vyxtp_ctx_t& ctx, bool do_read, bool do_write);

// The end, never from inside a pass. The first tells the peer `last_error` unless the session is idle,
// and in any case forgets the socket; the second aborts the rpcs and frees the streams. Neither throws.
void vyx_vyxtp_disconnect(vyx_vyxtp_ctx_t& ctx, int last_error) noexcept;
void vyx_vyxtp_clear(vyx_vyxtp_ctx_t& ctx) noexcept;

// ---- The direct path. The first two are for the driving thread, like the calls above. ----

// On a connected session over reliable UDP: asks the peer to look for a direct path. At most
// kMaxTraversalAddresses of each list are sent, and the UPnP ones only with `try_upnp`. 0, or
// VYXC_ERR_INVALID_PARAM without candidates, VYXC_ERR_INVALID_HANDLE on another session.
int vyx_vyxtp_start_nat_traversal(vyx_vyxtp_ctx_t& ctx, std::span<const vyx_sock_addr_t> candidates,
                                  std::span<const vyx_sock_addr_t> upnp, bool try_upnp);

// On a new session over a new path, in place of the login: names the connection that the path is for.
int vyx_vyxtp_p2p_connect(vyx_vyxtp_ctx_t& ctx, const TraversalTarget& target);

// From any thread: moves the session onto `socket`, which must stay open until the session is
// destroyed, or until vyx_vyxtp_take_old_socket returns what was the socket before. The side that
// does not log in is `passive`: it waits for the peer to move first. The driving thread does the rest in
// its passes. 0; or -1 while another switch is pending, VYXC_ERR_NOT_READY unless connected, and the
// socket stays the caller's, to close.
int vyx_vyxtp_switch_to_p2p(vyx_vyxtp_ctx_t& ctx, vyx_socket_t* socket, bool passive);

// For the driving thread: the socket that the session ran on before a switch, once, when nothing of the
// session uses it any more; else null. Another switch may follow.
vyx_socket_t* vyx_vyxtp_take_old_socket(vyx_vyxtp_ctx_t& ctx);

// ---- Streams. Whatever would queue something is VYXC_ERR_NOT_READY unless the session is connected. ----

// Called once a message's last byte has been handed to the socket.
using vyx_vyxtp_msg_done_proc = void (*)(int conn_id, int stream, int service);

struct vyx_vyxtp_msg_t {
    uint16_t stream_id = 0;
    uint16_t service_id = 0;
    ByteView data;
    Ref<uint8_t> owner;  // the block that `data` lies in, which then travels uncopied; else it is copied
    vyx_vyxtp_msg_done_proc done = nullptr;
};

// In the calls below, a view whose data() is null leaves its field out of the message; an empty view
// with any other pointer sends the field empty.

// The new stream's id, or an error code. The peer's answer comes as on_start_result.
int vyx_vyxtp_open_stream(vyx_vyxtp_ctx_t& ctx, uint32_t service, ByteView request);
// Only asks: a pending on_start_result, and on_stop, still follow.
int vyx_vyxtp_close_stream(vyx_vyxtp_ctx_t& ctx, int stream);

// VYXC_ERR_INVALID_PARAM when there is no such stream.
int vyx_vyxtp_send_msg(vyx_vyxtp_ctx_t& ctx, const vyx_vyxtp_msg_t& message);
int vyx_vyxtp_send_notify(vyx_vyxtp_ctx_t& ctx, int stream, uint32_t command, ByteView data,
                          vyx_vyxtp_msg_done_proc done = nullptr);
// Answers an on_request. Only a device does that; the kit itself never does.
int vyx_vyxtp_send_response(vyx_vyxtp_ctx_t& ctx, int stream, uint32_t command, uint32_t req_id, int ec,
                            ByteView result);

// 1 when the peer opened the stream, 0 when this side did, -1 when there is no such stream.
int vyx_vyxtp_get_stream_passive(vyx_vyxtp_ctx_t& ctx, int stream);
int vyx_vyxtp_set_stream_userdata(vyx_vyxtp_ctx_t& ctx, int stream, void* value);
void* vyx_vyxtp_get_stream_userdata(vyx_vyxtp_ctx_t& ctx, int stream);

// An rpc in flight, shared by the session and the caller.
struct vyx_vyxtp_rpc_wait_t;

int vyx_vyxtp_send_user_rpc(vyx_vyxtp_ctx_t& ctx, uint32_t command, ByteView param, uint64_t timeout_ms,
                            Ref<vyx_vyxtp_rpc_wait_t>& wait);
// Blocks until the answer (the peer's code), the deadline, or the session's end.
int vyx_vyxtp_wait_rpc_result(Ref<vyx_vyxtp_rpc_wait_t> wait, Buffer& result);
// Ends every pending rpc with VYXC_ERR_USER_ABORT, and refuses later ones. A close calls it before it
// waits for the driving thread, which may be inside a callback that is blocked in an rpc.
void vyx_vyxtp_abort_rpcs(vyx_vyxtp_ctx_t& ctx) noexcept;

}  // namespace vyx
