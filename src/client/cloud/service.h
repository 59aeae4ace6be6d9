// What the files of the connection service share: the trans port, the connection sessions that find a
// device through the cloud, and the one lock that serialises them.
//
// Threads. The tick and the TCP callbacks run on the client worker, the UDP handlers on the
// reliable-UDP receive thread, connect and close on application threads; each of them does its work
// under the session lock. A session that ends queues its connect event, and the tick raises it on the
// client worker with no lock held: so the application's callback never runs inside one of its own calls,
// nor on the receive thread, and may connect or close from there. Whatever belongs to the client
// worker's event service (TCP exchanges, mts sockets) is only ever touched on that worker.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/worker/local_addrs.h"
#include "kernel/buffer.h"
#include "kernel/log.h"
#include "kernel/thread.h"
#include "kernel/vector.h"
#include "net/rpc.h"
#include "net/socket.h"
#include "vyxtp/conn/conn.h"
#include "wire/server_entry.h"

namespace vyx {

// ---- Limits ----

// The dsidx msg_id has 12 bits for the session's index.
constexpr size_t kMaxSessions = 4096;
constexpr int kMaxDms = 4;
constexpr int kMaxMtsGroups = 8;
constexpr int kMaxMtsAddrs = 4;
constexpr size_t kMaxLinkKey = 64;
constexpr size_t kMaxRegions = 1024;
// A device names at most the local addresses that its own kit lists.
constexpr size_t kMaxIntranetAddrs = static_cast<size_t>(kMaxLocalAddrs);
// No answer from an mts is longer: a frame that claims more is taken for garbage.
constexpr size_t kMtsFrameLimit = 1024;

enum SessionPhase : int {
    kSessionFree = 0,
    kQueryDsidx = 1,
    kQueryAllRegions = 2,
    kDmsConnect = 3,
    kMtsConnect = 4,
    kMtsConnected = 5,
};

enum ConnectFlags : int {
    kFlagNoNat = 1,
    kFlagNoIntranetProbe = 2,
    kFlagTcp = 4,
    kFlagExcellentMts = 8,
};

// A TCP connection to one mts address, made without blocking: its host is resolved from the resolver's
// cache and its connect completes on the client worker's event service, so that no wait happens under
// the session lock. Once connected it reads no further than the end of the frame in hand, so that
// whatever the relay sends behind its push stays in the socket for the connection's session.
struct MtsSocket {
    enum Phase { kResolving, kConnecting, kConnected };
    Phase phase = kResolving;
    uint64_t phase_start_ms = 0;
    vyx_socket_ptr socket;
    std::array<uint8_t, kMtsFrameLimit> buffer{};
    size_t fill = 0;
};

struct MtsGroup {
    int count = 0;
    std::array<vyx_server_entry_t, kMaxMtsAddrs> addrs{};
    std::array<vyx_sock_addr_t, kMaxMtsAddrs> resolved{};
    std::array<std::unique_ptr<MtsSocket>, kMaxMtsAddrs> tcp{};
    bool excellent = false;
    bool connect_answered = false;
    bool public_answered = false;
};

struct DmsRecord {
    vyx_server_entry_t entry;
    vyx_sock_addr_t resolved;
    bool answered = false;
    bool tcp_asked = false;  // its TCP exchange has started
};

struct vyx_conn_session_t {
    int index = 0;
    int state = kSessionFree;
    // The connection's creation reference, until a transport has been handed over.
    ConnRef conn;
    int conn_id = -1;
    uint32_t serial = 0;
    uint32_t region_code = 0;
    std::string eid, user, password;
    int option = 0;
    int flags = 0;
    bool tcp = false;

    uint64_t last_send_ms = 0;
    uint64_t state_start_ms = 0;
    int send_count = 0;
    bool tcp_sent = false;
    int which_time_to_connect_excellent_mts = 3;

    uint32_t dsidx_nonce = 0, dms_nonce = 0, mts_nonce = 0;

    int region_count = 0;
    std::array<uint16_t, kMaxRegions> region_codes{};
    std::array<bool, kMaxRegions> region_answered{};

    // Where this session's requests went: an answer counts only from one of them.
    std::vector<vyx_sock_addr_t> dsidx_asked;
    std::vector<vyx_sock_addr_t> lan_asked;
    // The device's intranet addresses from the dms, to be searched on the worker's next tick: a dms
    // answer may come on the reliable-UDP receive thread, which must neither wait for a host name nor
    // start an exchange of the worker's event service.
    std::vector<vyx_server_entry_t> lan_searches;

    int dms_count = 0;
    std::array<DmsRecord, kMaxDms> dms{};

    int group_count = 0;
    int ordinary_count = 0;
    std::array<MtsGroup, kMaxMtsGroups> groups{};
    std::array<uint8_t, kMaxLinkKey> link_key{};
    size_t link_key_length = 0;

    bool holds_conn() const { return static_cast<bool>(conn); }
    std::span<const uint8_t> key() const { return {link_key.data(), link_key_length}; }
};

// One TCP request and its answer, on the client worker's event service.
struct Exchange {
    vyx_rpc_ptr rpc;
    vyx_server_entry_t server;  // a copy: the session's records may move
    int kind = 0;               // which answer handler
};

// ---- The process-wide state, for the files of this folder ----

struct ServiceState {
    vyx_mutex_t session_lock;
    vyx_vector_t<std::unique_ptr<vyx_conn_session_t>> sessions;

    // Events of sessions that ended, for the client worker to raise; held while a reset is under way.
    struct Event {
        ConnRef conn;
        int ec;
    };
    std::vector<Event> events;
    bool events_held = false;

    // Exchanges in flight, and what waits for the worker to be freed there.
    std::vector<std::unique_ptr<Exchange>> exchanges;
    std::vector<std::unique_ptr<Exchange>> dead_exchanges;

    // The trans port. Guarded by its own lock, a leaf, so that a send never waits for the sessions.
    vyx_mutex_t socket_lock;
    int trans_port = 0;
    vyx_socket_ptr udp4, udt4, udp6, udt6;
    // Held while a traversal datagram goes to the connector, and while a stop takes the sockets and
    // drops them from the connector, so that no datagram of a dropped socket arms it again. Before
    // `socket_lock`, and never taken by anything that the connector calls.
    vyx_mutex_t connector_lock;
};

ServiceState& service();

// The session lock, held for the whole of a state procedure or of the handling of one answer.
class SessionLock {
public:
    SessionLock();
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

private:
    Lock lock_;
};

// ---- sessions.cpp ----

// For tests: called once a new session has copied the connect's texts, before it takes the connection.
// It may throw, as any allocation there may.
extern std::atomic<void (*)()> g_conn_service_session_hook;

// A nonce for a msg_id: a random number of the mask's bits, never 0.
uint32_t draw_nonce(uint32_t mask);
vyx_conn_session_t* find_session(size_t index);
// Queues the connect event unless `ec` is 0 (a hand-over or a stop) or the application's own close.
void _vyxc_conn_service_close_session(vyx_conn_session_t& session, int ec);
void enter_state(vyx_conn_session_t& session, int state);

// The resend rule: true when a pass is due now.
bool send_due(vyx_conn_session_t& session);
// The state's time-out: true once it has passed.
bool state_timed_out(vyx_conn_session_t& session, uint64_t limit_ms);

// Starts a TCP exchange whose answer goes to the handler of `kind`. The result is the exchange's error.
enum ExchangeKind { kExchangeGetDevDms = 1, kExchangeConnectDev = 2, kExchangeSearch = 3 };
int start_exchange(const vyx_sock_addr_t& server, Buffer request, const vyx_server_entry_t& entry, int kind);

// On the worker: frees the exchanges that have ended or were given up.
void dispose_dead_exchanges();
// Whether the worker has exchanges to free, or with `events_too`, events to raise.
bool worker_work_pending(bool events_too);
// While held, the worker raises no event.
void hold_events(bool held);
// For a stop that the worker did not finish: drops what it left, and gives back the room that the
// service's records took, so that a stopped service holds no memory.
void forget_service_records();
// Ends every session, and gives up the exchanges under way.
void close_all_sessions(int ec);

// ---- trans_port.cpp ----

int _vyxc_conn_service_udp_sendto(const vyx_sock_addr_t& to, ByteView data);
// Resolves the entry's host and UDP port into `address` first, when an entry is given.
int _vyxc_conn_service_udp_send_to_server(const vyx_server_entry_t* entry, vyx_sock_addr_t& address,
                                          ByteView data);
int _vyxc_conn_service_tcp_send(vyx_socket_t* socket, ByteView data);
// A reliable-UDP socket of the connection, with the kit's sizes, bound onto the trans port of that
// family; null when there is none.
vyx_socket_ptr trans_udt_socket(AddressFamily family, int conn_id);
void vyx_sdk_remember_public_addr(const vyx_sock_addr_t& address);

// The numeric host of an address, without its scope.
std::string host_text_of(const vyx_sock_addr_t& address);
// Whether the answer came from exactly where a request went.
bool same_endpoint(const vyx_sock_addr_t& a, const vyx_sock_addr_t& b);
bool asked(const std::vector<vyx_sock_addr_t>& list, const vyx_sock_addr_t& from);
void note_asked(std::vector<vyx_sock_addr_t>& list, const vyx_sock_addr_t& to);
// A server's address from the resolver's cache, without waiting: every caller holds the session lock,
// and most run on the client worker. A name not cached yet gives VYXC_ERR_PARSE_ADDR, and the resolver
// looks it up meanwhile, so that the state's next pass finds it.
int resolve_server(vyx_sock_addr_t& out, std::string_view host, uint32_t port);

// ---- lan.cpp ----

int _vyxc_conn_service_send_search_dev_req(const vyx_server_entry_t* entry, const vyx_sock_addr_t* address,
                                           const char* eid, bool tcp);
int _vyxc_conn_service_search_dev_response_proc(const vyx_sock_addr_t& from, ByteView data, bool tcp);
// On the worker: searches the intranet addresses that the session's dms named.
void send_queued_lan_searches(vyx_conn_session_t& session);
void lan_probe_clear();

// ---- dsidx_dms.cpp ----

void _vyxc_conn_service_query_dsidx_proc(vyx_conn_session_t& session);
void _vyxc_conn_service_query_dsidx2_proc(vyx_conn_session_t& session);
void _vyxc_conn_service_dms_conn_proc(vyx_conn_session_t& session);
int _vyxc_conn_service_get_dev_dms_response_proc(const vyx_sock_addr_t& from, ByteView data, bool tcp);
int _vyxc_conn_service_dms_connect_dev_response_proc(const vyx_sock_addr_t& from, ByteView data, bool tcp);

// ---- mts.cpp ----

void _vyxc_conn_service_mts_conn_proc(vyx_conn_session_t& session);
void _vyxc_conn_service_mts_conned_proc(vyx_conn_session_t& session);
void store_mts_groups(vyx_conn_session_t& session, const Vyxpdms__Adk__ConnectDevResp& answer,
                      std::string_view server);
int _vyxc_conn_service_mts_get_public_addr_response_proc(const vyx_sock_addr_t& from, ByteView data);
int _vyxc_conn_service_mts_connect_response_proc(const vyx_sock_addr_t& from, ByteView data);
int _vyxc_conn_service_mts_push_session_proc(const vyx_sock_addr_t& from, ByteView data);
int _vyxc_conn_service_mts_push_msg_proc(const vyx_sock_addr_t& from, ByteView data);
int _vyxc_conn_service_udp_conn(vyx_conn_session_t& session, std::string_view host, int port);
// The read callback of a connected mts socket, on the client worker.
void _vyxc_conn_service_tcp_mts_read_proc(vyx_socket_t* socket, void* user);
// Takes the session's mts sockets out of the event service and closes them. A read callback that is
// already under way then finds no owner for its socket.
void release_mts_sockets(vyx_conn_session_t& session);

}  // namespace vyx
